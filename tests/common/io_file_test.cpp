/*
 * Exercises IOFile on real files in a directory that the fixture makes for each test and removes
 * afterwards. Contents are often prepared or checked with standard streams, so that IOFile is not
 * its own judge. The tests also fix how errors surface: failed opens, seeks and writes are logged
 * and reported to the caller, while a failed read or a bad seek origin counts as an internal
 * failure that ends the process, or throws when kel::assert_throws is set.
 */
#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "common/io_file.h"

namespace {

using Common::FS::FileAccessMode;
using Common::FS::FileType;
using Common::FS::IOFile;
using Common::FS::SeekOrigin;
namespace fs = std::filesystem;

class IOFileTest : public testing::Test {
protected:
    // The process id and the test name keep concurrent runs apart. The threadsafe death tests run
    // the test again in a new process, which gets a directory of its own for the same reason.
    // Clearing first removes what an earlier run with the same id may have left.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kel_io_file_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
    }
    // Parent directories are made as needed, so nested paths work. The temporary stream closes at
    // the end of its statement, so the bytes are in the file when this returns.
    void WriteFile(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream{path, std::ios::binary} << bytes;
    }

    fs::path dir;
};

TEST_F(IOFileTest, WriteModeNeedsAnExistingFileCreateMakesOne) {
    const auto path = dir / "data.bin";
    testing::internal::CaptureStderr();
    IOFile missing{path, FileAccessMode::Write};
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.GetPath(), path);  // a failed open keeps what it was given
    EXPECT_EQ(missing.GetAccessMode(), FileAccessMode::Write);
    // The 4 is the error level, the one LOG_ERROR prints.
    EXPECT_NE(log.find("GPU [2:4] "), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to open the file at path=" + path.string() +
                       ", error_message=No such file or directory"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(path));

    IOFile created;
    // Open reports success as 0.
    EXPECT_EQ(created.Open(path, FileAccessMode::Create), 0);
    EXPECT_TRUE(created.IsOpen());
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(IOFileTest, OpenModesKeepOrTruncate) {
    const auto path = dir / "modes.bin";
    // Every case starts from a file holding "abcdef": a mode that updates in place turns it into
    // "XYcdef", an appending one into "abcdefXY".
    struct Case {
        FileAccessMode mode;
        std::string write;
        std::string expected;
    };
    const Case cases[] = {
        {FileAccessMode::Write, "XY", "XYcdef"},     // update in place
        {FileAccessMode::ReadWrite, "XY", "XYcdef"},
        {FileAccessMode::Append, "XY", "abcdefXY"},
        {FileAccessMode::ReadAppend, "XY", "abcdefXY"},
        {FileAccessMode::Create, "XY", "XY"},        // truncates
    };
    for (const auto& c : cases) {
        WriteFile(path, "abcdef");
        {
            // The inner scope closes the file before it is read back; otherwise the new bytes
            // could still sit in the stream's buffer.
            IOFile file{path, c.mode};
            ASSERT_TRUE(file.IsOpen());
            EXPECT_EQ(file.WriteString(c.write), c.write.size());
        }
        std::ifstream in{path, std::ios::binary};
        // The mode's number is printed on a mismatch, since the loop shares one line for all the
        // cases.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), c.expected)
            << static_cast<u32>(c.mode);
    }
    // Every path form opens the same file.
    const std::string text = path.string();
    EXPECT_TRUE(IOFile(text.c_str(), FileAccessMode::Read).IsOpen());
    EXPECT_TRUE(IOFile(text, FileAccessMode::Read).IsOpen());
    EXPECT_TRUE(IOFile(std::string_view{text}, FileAccessMode::Read, FileType::TextFile).IsOpen());

    // An unknown mode opens nothing.
    testing::internal::CaptureStderr();
    IOFile bad{path, static_cast<FileAccessMode>(6)};
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bad.IsOpen());
}

TEST_F(IOFileTest, ShortReadsReturnWhatWasRead) {
    const auto path = dir / "four.bin";
    WriteFile(path, "\x01\x02\x03\x04");
    IOFile file{path, FileAccessMode::Read};
    // Ten characters are asked for and four exist, so the string comes back with length 4.
    EXPECT_EQ(file.ReadString(10), std::string("\x01\x02\x03\x04"));
    EXPECT_TRUE(file.Seek(0));
    // Asks for 6 bytes where 4 remain, which gives two whole elements. Bytes 01 02 read as 0x0201
    // on a little-endian host.
    std::array<u16, 3> words{};
    EXPECT_EQ(file.Read(words), 2u);  // only whole elements count
    EXPECT_EQ(words[0], 0x0201);
    EXPECT_EQ(words[1], 0x0403);
    // Starting at offset 1 leaves three of the four bytes.
    EXPECT_TRUE(file.Seek(1));
    std::vector<u8> bytes(8);
    EXPECT_EQ(file.ReadSpan(std::span<u8>{bytes}), 3u);
    // Reaching the end of the file gives a count of 0 and no failure, unlike a read that the
    // system refuses.
    EXPECT_EQ(file.ReadRaw<u8>(bytes.data(), 1), 0u);  // at end of file
}

TEST_F(IOFileTest, FailedReadIsAnInternalFailure) {
    const auto path = dir / "write_only.bin";
    // Create opens for writing alone, so the read below is refused with "Bad file descriptor".
    IOFile file{path, FileAccessMode::Create};
    ASSERT_TRUE(file.IsOpen());
    // The flag outlives this test on its thread, so the old value is kept and put back before the
    // log is checked.
    const bool previous = kel::assert_throws;
    kel::assert_throws = true;
    testing::internal::CaptureStderr();
    u8 byte = 0;
    EXPECT_THROW(file.ReadRaw<u8>(&byte, 1), std::runtime_error);
    const std::string log = testing::internal::GetCapturedStderr();
    kel::assert_throws = previous;
    EXPECT_NE(log.find("Assertion Failed!\nFailed to read file, error = Bad file descriptor"),
              std::string::npos)
        << log;
}

TEST_F(IOFileTest, FailedReadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto path = dir / "write_only.bin";
    EXPECT_DEATH(
        {
            IOFile file(path, FileAccessMode::Append);
            (void)file.ReadString(4);
        },
        "Failed to read file, error = ");
}

TEST_F(IOFileTest, FailedWriteIsReportedToTheCaller) {
    const auto path = dir / "read_only.bin";
    WriteFile(path, "abc");
    IOFile file{path, FileAccessMode::Read};
    // Even where internal failures throw, a failed write is only logged and counted short.
    const bool previous = kel::assert_throws;
    kel::assert_throws = true;
    testing::internal::CaptureStderr();
    // The error shows when the buffered bytes reach the descriptor.
    const std::string chunk(10, 'x');
    // The loop offers 10 * 10000 = 100,000 bytes, more than a usual stdio buffer holds, so the
    // data cannot all wait in memory without reaching the descriptor.
    size_t written = 0;
    size_t asked = 0;
    EXPECT_NO_THROW({
        for (int i = 0; i < 10000; ++i) {
            written += file.WriteString(chunk);
            asked += chunk.size();
        }
    });
    const std::string log = testing::internal::GetCapturedStderr();
    kel::assert_throws = previous;
    // Checks for a shortfall and not for zero, because chunks that got no further than the buffer
    // may have been counted as written.
    EXPECT_LT(written, asked);
    EXPECT_NE(log.find("Failed to write to the file at path="), std::string::npos) << log;
    // The stream stays usable: reading still works.
    EXPECT_TRUE(file.Seek(0));
    // The refused writes must also have left the contents alone.
    EXPECT_EQ(file.ReadString(3), "abc");
}

TEST_F(IOFileTest, SizeSeekTellAndClosedObject) {
    const auto path = dir / "sized.bin";
    IOFile file{path, FileAccessMode::Create};
    file.WriteString(std::string{"hello world"});
    EXPECT_EQ(file.GetSize(), 11u);  // counts bytes still in the stream's buffer
    EXPECT_TRUE(file.Seek(0, SeekOrigin::End));
    EXPECT_EQ(file.Tell(), 11);
    // Cuts the 11 bytes down to 4, and GetSize must show it at once.
    EXPECT_TRUE(file.SetSize(4));
    EXPECT_EQ(file.GetSize(), 4u);
    EXPECT_TRUE(file.Flush());
    EXPECT_TRUE(file.Commit());
    // An open file has a nonzero mapping value; 0 stands for no file, as the moved-from object in
    // MoveTransfersTheStream shows.
    EXPECT_NE(file.GetFileMapping(), 0u);

    testing::internal::CaptureStderr();
    // A position before the start of the file is refused by the system. Seek answers with false
    // and a log line, where origin=0 is the number of SetOrigin.
    EXPECT_FALSE(file.Seek(-100, SeekOrigin::SetOrigin));
    const std::string seek_log = testing::internal::GetCapturedStderr();
    EXPECT_NE(seek_log.find("Failed to seek the file at path=" + path.string() +
                            ", offset=-100, origin=0, ec_message=Invalid argument"),
              std::string::npos)
        << seek_log;

    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // From here on the object is closed. Each call must return its empty result (0, false or "")
    // quietly, which the final check for empty stderr confirms.
    testing::internal::CaptureStderr();
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.Tell(), 0);
    EXPECT_FALSE(file.Seek(0));
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(file.SetSize(1));
    EXPECT_EQ(file.ReadString(3), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Unlike a bad offset, an origin outside the enum is treated as a programming error and ends the
// process.
TEST_F(IOFileTest, BadSeekOriginIsUnreachable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto path = dir / "origin.bin";
    EXPECT_DEATH(
        {
            IOFile file(path, FileAccessMode::Create);
            file.Seek(0, static_cast<SeekOrigin>(3));
        },
        "Unreachable code!\n");
}

TEST_F(IOFileTest, MoveTransfersTheStream) {
    const auto path = dir / "moved.bin";
    IOFile a{path, FileAccessMode::Create};
    const auto fd = a.GetFileMapping();
    IOFile b{std::move(a)};
    // Reading the moved-from object is intended: it must look closed, so that the stream has a
    // single owner.
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(a.GetFileMapping(), 0u);
    ASSERT_TRUE(b.IsOpen());
    EXPECT_EQ(b.GetPath(), path);
    // The same value as before the move shows that the stream was handed over and not opened
    // again.
    EXPECT_EQ(b.GetFileMapping(), fd);
    IOFile c;
    // Move assignment is checked apart from move construction, here into an object that never held
    // a file.
    c = std::move(b);
    EXPECT_TRUE(c.IsOpen());
    EXPECT_FALSE(b.IsOpen());
}

// On POSIX systems an unlinked file lives on while a descriptor refers to it, so writing and
// flushing still succeed after the name is gone.
TEST_F(IOFileTest, UnlinkKeepsTheStreamOpen) {
    const auto path = dir / "gone.bin";
    IOFile file{path, FileAccessMode::Create};
    file.Unlink();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.WriteString(std::string{"abc"}), 3u);
    EXPECT_TRUE(file.Flush());
}

TEST_F(IOFileTest, DirectorySize) {
    // A missing directory counts as 0 and does not throw.
    EXPECT_EQ(Common::FS::GetDirectorySize(dir / "missing"), 0u);
    WriteFile(dir / "tree" / "sub" / "a.bin", "abc");
    WriteFile(dir / "tree" / "sub" / "deeper" / "b.bin", "12345");
    fs::create_directories(dir / "tree" / "empty");
    // Files are summed at every depth, 3 + 5 = 8; the empty directory and the directories
    // themselves add nothing.
    EXPECT_EQ(Common::FS::GetDirectorySize(dir / "tree"), 8u);
}

} // namespace
