/*
 * Checks the byte layout and the cursor of Archive through Writer and Reader. The round-trip tests
 * write into one archive, hand its container to a second one that starts at offset 0, and read
 * from there. Failure tests either hold a ThrowScope and expect an exception, or let a child
 * process die.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive.h"

#include "common/throw_scope.h"

namespace {

using Serialization::Archive;
using Serialization::Reader;
using Serialization::Writer;

using KelTest::ThrowScope;

TEST(Archive, U32ArrayLayoutAndAppendingRead) {
    Archive ar;
    Writer{ar}.Write(std::vector<u32>{1, 2});
    // The element count comes first as a little-endian u64, then the elements: 8 + 2 * 4 = 16
    // bytes.
    EXPECT_EQ(ar.container, (std::vector<u8>{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(ar.offset, 16u);

    Archive in{std::vector<u8>(ar.container)};
    // The 9 already present must survive, which shows that Read appends.
    std::vector<u32> values{9};
    Reader{in}.Read(values);
    EXPECT_EQ(values, (std::vector<u32>{9, 1, 2}));
    EXPECT_TRUE(in.IsEOF());
}

TEST(Archive, MixedRecordsRoundTripWithoutPadding) {
    struct Record {
        u16 a;
        // Packing makes the record 3 bytes; with normal alignment it would be 4 and the total
        // below 12.
        u8 b;
    } __attribute__((packed));
    const Record record{0xBEEF, 0x7F};
    const u64 big = 0x0123456789ABCDEF;
    Archive ar;
    Writer writer{ar};
    writer.Write(&record, sizeof(record));
    writer.Write(&big, sizeof(big));
    writer.Write(nullptr, 0);
    EXPECT_EQ(ar.container.size(), 11u);  // 3 + 8, nothing aligned

    Archive in{std::move(ar.container)};
    Reader reader{in};
    Record record_back{};
    u64 big_back = 0;
    reader.Read(&record_back, sizeof(record_back));
    reader.Read(&big_back, sizeof(big_back));
    EXPECT_EQ(record_back.a, 0xBEEF);
    EXPECT_EQ(record_back.b, 0x7F);
    EXPECT_EQ(big_back, big);
    EXPECT_EQ(in.offset, 11u);
}

TEST(Archive, EmptyWriteLeavesArchiveEmpty) {
    Archive ar;
    Writer{ar}.Write(nullptr, 0);
    EXPECT_TRUE(ar.container.empty());
    EXPECT_EQ(ar.offset, 0u);
}

TEST(Archive, OverwritingKeepsTheLength) {
    Archive ar{std::vector<u8>{1, 2, 3, 4, 5, 6}};
    const u32 value = 0xAABBCCDD;
    Writer{ar}.Write(&value, sizeof(value));
    EXPECT_EQ(ar.container, (std::vector<u8>{0xDD, 0xCC, 0xBB, 0xAA, 5, 6}));
    // The first write left the offset at 4, so this one replaces the 5 and 6 and adds two bytes: 4
    // + 4 = 8.
    Writer{ar}.Write(&value, sizeof(value));
    EXPECT_EQ(ar.container.size(), 8u);
}

TEST(Archive, ReadingPastTheEndFails) {
    ThrowScope scope;
    Archive ar{std::vector<u8>{1, 2, 3}};
    Reader reader{ar};
    u32 value = 0;
    testing::internal::CaptureStderr();
    EXPECT_THROW(reader.Read(&value, 4), std::runtime_error);
    // A refused read must not move the cursor, or the 3-byte read below would start in the wrong
    // place.
    EXPECT_EQ(ar.offset, 0u);
    EXPECT_THROW(ar.Advance(4), std::runtime_error);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Assertion Failed!\nInvalid or corrupted deserialization container/shader cache"),
              std::string::npos)
        << log;

    reader.Read(&value, 3);
    // The bytes 01 02 03 fill the low end of a zeroed u32, so the top byte stays 0.
    EXPECT_EQ(value, 0x030201u);
    EXPECT_EQ(ar.offset, 3u);
    EXPECT_TRUE(ar.IsEOF());
    // Advance(2) at the end would fail without the two bytes that Grow adds: 3 + 2 = 5.
    ar.Grow(2);
    ar.Advance(2);
    EXPECT_EQ(ar.offset, 5u);
}

TEST(Archive, CorruptCountFailsInsteadOfReadingGarbage) {
    ThrowScope scope;
    Archive ar;
    const u64 count = 1'000'000;
    const u32 only = 5;
    Writer writer{ar};
    // Builds an array by hand whose count claims a million elements while one follows.
    writer.Write(&count, sizeof(count));
    writer.Write(&only, sizeof(only));
    Archive in{std::move(ar.container)};
    std::vector<u32> values;
    testing::internal::CaptureStderr();
    EXPECT_THROW(Reader{in}.Read(values), std::runtime_error);
    testing::internal::GetCapturedStderr();
    // The element that was really there is stored before the failure is raised.
    EXPECT_EQ(values.front(), 5u);
}

TEST(ArchiveDeathTest, TruncatedBlobEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Archive ar{std::vector<u8>{1}};
            u16 value;
            Reader{ar}.Read(&value, sizeof(value));
        },
        "Assertion Failed!\nInvalid or corrupted deserialization container/shader cache\n");
}

} // namespace
