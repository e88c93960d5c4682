/*
 * Checks what the failure macros print and how they end. The death tests run a failing statement
 * in a child process and match its stderr. The AssertThrows tests hold a ThrowScope, so the same
 * failures arrive as std::runtime_error on the test's own thread and the process carries on; their
 * log text is captured and searched instead.
 */
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/fatal.h"

#include "common/throw_scope.h"

namespace {

// Has a custom fmt formatter, so a test can show that failure messages accept user types.
enum class Shade { Dark, Light };

} // namespace

template <>
struct fmt::formatter<Shade> : fmt::formatter<fmt::string_view> {
    // Handing the name to the string_view base reuses its parsing, so format specs such as a width
    // work too.
    auto format(Shade s, fmt::format_context& ctx) const {
        return fmt::formatter<fmt::string_view>::format(s == Shade::Dark ? "Dark" : "Light", ctx);
    }
};

namespace {

using KelTest::ThrowScope;

// A named function gives the log a known function name to match; any nonzero v fails.
void FailWithDetail(int v) {
    ASSERT_MSG(v == 0, "bad {}", v);
}

TEST(AssertDeathTest, FailedAssertionLogsAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(FailWithDetail(7),
                 "GPU \\[9:5\\] .*assert_test.cpp:[0-9]+ FailWithDetail: Assertion Failed!\nbad 7\n");
    // With no message the detail line is still written, but empty, hence the two newlines.
    EXPECT_DEATH(ASSERT(1 + 1 == 3), "GPU \\[9:5\\] .*: Assertion Failed!\n\n");
}

TEST(AssertDeathTest, UnreachablePrintsItsLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(UNREACHABLE_MSG("Invalid type {}", Shade::Light),
                 "Unreachable code!\nInvalid type Light\nGPU reached unreachable code\n");
    EXPECT_DEATH(UNREACHABLE(), "Unreachable code!\n\nGPU reached unreachable code\n");
}

TEST(AssertDeathTest, RecipeLineComesBeforeTheFatalText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The hash is set inside the statement, so it changes in the child and not in the test
    // process. It is printed as bare hex, without 0x.
    EXPECT_DEATH(
        {
            kel::recipe_hash = 0x1f;
            UNREACHABLE();
        },
        "GPU unreachable while regenerating recipe stage 1f\nGPU reached unreachable code\n");
    EXPECT_DEATH(
        {
            kel::recipe_hash = 0xabc;
            ASSERT(false);
        },
        "Assertion Failed!\n\nGPU assertion while regenerating recipe stage abc\n");
}

// The pattern asks for just one bracketed hex address after the log text, because the frames vary
// between builds.
TEST(AssertDeathTest, AbortHookPrintsTrace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without a regenerated recipe the abort hook prints only the stack trace.
    EXPECT_DEATH(
        {
            kel::InstallFatalHooks();
            ASSERT(false);
        },
        "Assertion Failed!\n\n(.|\n)*\\[0x[0-9a-f]+\\]");
}

TEST(AssertThrows, MarkedThreadGetsRuntimeError) {
    ThrowScope scope;
    testing::internal::CaptureStderr();
    try {
        FailWithDetail(7);
        ADD_FAILURE() << "assertion did not fire";
    } catch (const std::runtime_error& e) {
        // The exception names just the kind of failure; the formatted detail goes to the log.
        EXPECT_STREQ(e.what(), "assertion");
    }
    try {
        UNREACHABLE_MSG("Unreachable instruction");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unreachable");
    }
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("FailWithDetail: Assertion Failed!\nbad 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Unreachable code!\nUnreachable instruction\n"), std::string::npos) << out;
    // This closing line belongs to the aborting path, so a throwing failure must not print it.
    EXPECT_EQ(out.find("GPU reached unreachable code"), std::string::npos) << out;
}

TEST(AssertThrows, RepeatedFailureIsLoggedAtPowersOfTwo) {
    ThrowScope scope;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) {
        // Each of the five calls must throw even when its log line is held back. No other test
        // here uses 99, so no earlier message with the same text can shift the count.
        EXPECT_THROW(FailWithDetail(99), std::runtime_error);
    }
    const std::string out = testing::internal::GetCapturedStderr();
    std::size_t headings = 0;
    for (auto pos = out.find("Assertion Failed!"); pos != std::string::npos;
         pos = out.find("Assertion Failed!", pos + 1)) {
        ++headings;
    }
    EXPECT_EQ(headings, 3u) << out;  // occurrences 1, 2 and 4
    EXPECT_NE(out.find("GPU_REPEAT count=4 "), std::string::npos) << out;
}

TEST(AssertThrows, FlagIsPerThread) {
    ThrowScope scope;
    // Starts as true so that the test fails if the new thread's value is not actually stored.
    bool other_thread_flag = true;
    std::thread([&] { other_thread_flag = kel::assert_throws; }).join();
    EXPECT_FALSE(other_thread_flag);
}

TEST(AssertThrows, DebugMessageHook) {
    ThrowScope scope;
    try {
        assert_fail_debug_msg("(g.FrameCount > 0)");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "(g.FrameCount > 0)");
    }
}

TEST(AssertDeathTest, DebugMessageHookAborts) {
    // Without a ThrowScope the same hook ends the process and prints its text behind a prefix.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(assert_fail_debug_msg("window stack"), "GPU assertion: window stack\n");
}

} // namespace
