/*
 * Tests the parser of the content profile, which stores its results in global variables. Each load
 * is preceded by reset_content and reads a file from a fresh scratch folder, so what is found
 * afterwards comes from that profile alone. A missing file and a malformed one fail alike, with -1
 * and the same line on standard error.
 */
#include <gtest/gtest.h>

#include <string>

#include "content.h"
#include "probe_runner.h"

namespace {

void reset_content() {
    content_package_complete = 0;
    content_chunk_count = 0;
    content_trophy_count = 0;
}

// Each number brings its own leading space, so the result can follow a keyword directly:
// numbers(3, 1) gives " 1 2 3".
std::string numbers(int count, int first) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += " " + std::to_string(first + i);
    }
    return text;
}

} // namespace

TEST(RuntimeContent, ProfilesLoadOrFail) {
    // Line breaks carry no meaning, only words do. A list goes on until something that is not a
    // valid entry, which must then be a keyword: in "chunks 1 -2" the -2 ends the list and fails
    // as an unknown word. Chunks and trophies both need at least one entry.
    const struct {
        const char* name;
        std::string text;
        bool loads;
    } cases[] = {
        {"complete, one chunk, one trophy", "complete 1\nchunks 4096\ntrophies 7\n", true},
        {"incomplete package still loads", "complete 0\nchunks 4096\ntrophies 7\n", true},
        {"keywords in any order, all on one line", "trophies 7 chunks 1 2 complete -1", true},
        {"no trophies", "complete 1\nchunks 4096\n", false},
        {"no chunks", "complete 1\ntrophies 1\n", false},
        {"trophies keyword without ids", "complete 1\nchunks 1\ntrophies\n", false},
        {"unknown word", "complete 1\nversion 2\nchunks 1\ntrophies 1\n", false},
        {"unknown word at the end", "complete 1\nchunks 1\ntrophies 1\nextra\n", false},
        {"complete without number", "chunks 1\ntrophies 1\ncomplete\n", false},
        {"complete followed by a keyword", "complete chunks 1\ntrophies 1\n", false},
        {"negative chunk size ends the list", "complete 1\nchunks 1 -2\ntrophies 1\n", false},
        {"1000 chunk sizes", "complete 1\nchunks" + numbers(1000, 1) + "\ntrophies 1\n", true},
        {"1001 chunk sizes", "complete 1\nchunks" + numbers(1001, 1) + "\ntrophies 1\n", false},
        {"129 trophy ids", "complete 1\nchunks 1\ntrophies" + numbers(129, 0) + "\n", false},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write("content_profile.txt", c.text);
        reset_content();
        // Capturing has to start before the load and end right after it, so that err holds the
        // loader's output and nothing else.
        testing::internal::CaptureStderr();
        const int result = content_load(dir.path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.loads) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(err, "cannot read " + dir.path + "/content_profile.txt\n");
        }
    }
}

TEST(RuntimeContent, RepeatedListsAppendInOrder) {
    ScratchDir dir;
    dir.write("content_profile.txt", "chunks 10 20\ntrophies 3\ncomplete 1\nchunks 30\ntrophies 4 5\n");
    reset_content();
    ASSERT_EQ(content_load(dir.path.c_str()), 0);
    EXPECT_EQ(content_package_complete, 1);
    // The second chunks line adds to the first instead of replacing it: 10 and 20, then 30, make
    // three entries.
    ASSERT_EQ(content_chunk_count, 3u);
    EXPECT_EQ(content_chunk_sizes[0], 10u);
    EXPECT_EQ(content_chunk_sizes[1], 20u);
    EXPECT_EQ(content_chunk_sizes[2], 30u);
    ASSERT_EQ(content_trophy_count, 3u);
    EXPECT_EQ(content_trophy_ids[0], 3);
    EXPECT_EQ(content_trophy_ids[2], 5);
}

TEST(RuntimeContent, MissingFileFails) {
    ScratchDir dir;
    reset_content();
    testing::internal::CaptureStderr();
    // No profile was written to the folder, so this failure comes from opening the file and not
    // from its content.
    EXPECT_EQ(content_load(dir.path.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot read " + dir.path + "/content_profile.txt\n");
}
