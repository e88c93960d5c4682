/*
 * Checks the SHA-1 routine against reference digests and the symbol-name hash against a table of
 * known NIDs. Two helpers turn the raw output buffers into strings, so the tests can compare them
 * directly and a failure prints readable text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "known_nids.h"
#include "nid.h"
#include "sha1.h"

namespace {

std::string hex_sha1(const std::string& message) {
    uint8_t digest[20];
    sha1(message.data(), message.size(), digest);
    std::string text;
    // Holds two hex digits and the terminator; the zero padding keeps a byte such as 0x0a at two
    // digits.
    char pair[3];
    for (uint8_t b : digest) {
        std::snprintf(pair, sizeof(pair), "%02x", b);
        text += pair;
    }
    return text;
}

std::string nid_text(const char* name) {
    // The extra byte is for the terminator, which the conversion to std::string needs.
    char text[NID_LENGTH + 1];
    nid_of(name, text);
    return text;
}

} // namespace

// Lengths around the 55/56 and 64 byte padding boundaries need one or two final blocks.
TEST(RuntimeSha1, MatchesReferenceDigests) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_sha1(c.message), c.digest) << "message length " << c.message.size();
    }
}

TEST(RuntimeNid, KnownSymbolsGiveTheirPlatformNids) {
    for (const KnownNid& c : known_nids) {
        EXPECT_EQ(nid_text(c.name), c.nid) << c.name;
    }
}

TEST(RuntimeNid, LongNamesHashWholeName) {
    const std::string a(2000, 'x');
    std::string b = a;
    // Differs in the last of 2000 characters, so a hash of a shortened name would give equal NIDs.
    b.back() = 'y';
    const std::string nid_a = nid_text(a.c_str());
    EXPECT_EQ(nid_a.size(), NID_LENGTH);
    EXPECT_NE(nid_a, nid_text(b.c_str()));
}
