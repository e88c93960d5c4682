/*
 * Checks which messages the log macros let through, how a line is laid out and how repeats are
 * thinned out. The tests capture stderr around a few macro calls and compare the text, often with
 * a line rebuilt by Prefix. Repeat counts last as long as the process, so a test that expects a
 * first occurrence needs a message that no other test has logged under the same key.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/logging/log.h"

namespace {

using Common::Log::Class;
using Common::Log::Level;

// Empty lines in the middle are kept, but a closing newline adds no empty entry: "a\n\nb\n" gives
// "a", "" and "b". Text after the last newline still counts as a line.
std::vector<std::string> SplitLines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(out.substr(start));
            break;
        }
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Rebuilds the heading of a message logged from this source file, since __FILE__ expands here. The
// line and function must come from the caller, as they would otherwise name this helper.
std::string Prefix(u32 cls, u32 level, int line, const char* func) {
    return fmt::format("GPU [{}:{}] {}:{} {}: ", cls, level, __FILE__, line, func);
}

// These numbers are printed in every heading, so inserting a class in the middle would change the
// meaning of existing logs. Count is one past Tty: 107 + 1 = 108.
TEST(LogThreshold, ClassTable) {
    EXPECT_EQ(static_cast<u32>(Class::Count), 108u);
    struct Case {
        Class cls;
        u32 number;
    };
    const Case cases[] = {{Class::Log, 0},          {Class::Debug, 9},
                          {Class::Lib_GnmDriver, 21}, {Class::Lib_VideoOut, 24},
                          {Class::Lib_Ajm, 64},       {Class::Lib_Videodec, 78},
                          {Class::Render, 100},       {Class::Render_Vulkan, 101},
                          {Class::Render_Recompiler, 102}, {Class::Tty, 107}};
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<u32>(c.cls), c.number);
    }
}

// Info passes for Render and Render_Vulkan but not for Render_Recompiler, although their numbers
// 100 to 102 are adjacent, so the exception goes by class and not by range.
TEST(LogThreshold, WarningEverywhereInfoForRender) {
    struct Case {
        Class cls;
        Level level;
        bool written;
    };
    const Case cases[] = {
        {Class::Lib_GnmDriver, Level::Warning, true},  {Class::Lib_GnmDriver, Level::Info, false},
        {Class::Lib_GnmDriver, Level::Critical, true}, {Class::Render_Vulkan, Level::Info, true},
        {Class::Render, Level::Info, true},            {Class::Render, Level::Debug, false},
        {Class::Render_Recompiler, Level::Info, false}, {Class::Tty, Level::Trace, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::Log::IsEnabled(c.cls, c.level), c.written)
            << static_cast<u32>(c.cls) << ":" << static_cast<u32>(c.level);
    }
}

TEST(LogMacros, FilteredCallsDoNotFormatTheirArguments) {
    // The lambda leaves a trace when it runs. Two of the three calls are filtered and must not
    // evaluate it, so the kept message sees the value 1.
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    testing::internal::CaptureStderr();
    LOG_INFO(Lib_GnmDriver, "filtered {}", count());
    LOG_DEBUG(Render_Vulkan, "filtered {}", count());
    // The + 1 points at the macro on the very next line, so nothing may be put between the two.
    // The same holds wherever this pattern is used below.
    const int line = __LINE__ + 1;
    LOG_WARNING(Lib_GnmDriver, "kept {} {}", count(), "x");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(evaluated, 1);
    // Class 21 is Lib_GnmDriver and level 3 is a warning.
    EXPECT_EQ(out, Prefix(21, 3, line, __func__) + "kept 1 x\n");
}

// Register views are bit-fields, which cannot bind to a forwarding reference.
TEST(LogMacros, BitFieldArguments) {
    // Both values fit their fields: 17 is below 64 and 5 is below 8.
    struct Reg {
        u32 format : 6;
        u32 number : 3;
    } reg{17, 5};
    testing::internal::CaptureStderr();
    LOG_ERROR(Render, "format {} number {}", reg.format, reg.number);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(": format 17 number 5\n"), std::string::npos) << out;
}

TEST(LogMacros, InfoOnRenderVulkanIsWritten) {
    testing::internal::CaptureStderr();
    const int line = __LINE__ + 1;
    LOG_INFO(Render_Vulkan, "pipeline {:#x}", 0x1f);
    // Level 2 is info, and the # in the format adds the 0x.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Prefix(101, 2, line, __func__) + "pipeline 0x1f\n");
}

TEST(LogRepeat, PowersOfTwoAreWrittenWithCount) {
    testing::internal::CaptureStderr();
    int line = 0;
    for (int i = 0; i < 10; ++i) {
        line = __LINE__ + 1;
        LOG_ERROR(Lib_VideoOut, "flip stalled on port {}", 3);
    }
    const auto lines = SplitLines(testing::internal::GetCapturedStderr());
    const std::string base = Prefix(24, 4, line, __func__) + "flip stalled on port 3";
    // Ten identical messages leave four lines, for occurrences 1, 2, 4 and 8; the other six are
    // dropped.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], base);
    EXPECT_EQ(lines[1], "GPU_REPEAT count=2 " + base);
    EXPECT_EQ(lines[2], "GPU_REPEAT count=4 " + base);
    EXPECT_EQ(lines[3], "GPU_REPEAT count=8 " + base);
}

TEST(LogRepeat, LevelIsPartOfTheKeyButLineIsNot) {
    testing::internal::CaptureStderr();
    LOG_WARNING(Kernel_Event, "queue {} full", 7);
    LOG_ERROR(Kernel_Event, "queue {} full", 7);    // other level: its own first occurrence
    LOG_WARNING(Kernel_Event, "queue {} full", 7);  // other line, same function: second occurrence
    const auto lines = SplitLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    EXPECT_EQ(lines[0].rfind("GPU [14:3] ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("GPU [14:4] ", 0), 0u) << lines[1];
    // The repeat count stands before the usual heading, so a search for lines that begin with "GPU
    // [" misses repeats.
    EXPECT_EQ(lines[2].rfind("GPU_REPEAT count=2 GPU [14:3] ", 0), 0u) << lines[2];
}

// This function and LogFromB log the same text at the same class and level. As the line is not
// part of the key, the function is what keeps them apart.
void LogFromA() {
    LOG_WARNING(Config, "shared text");
}
void LogFromB() {
    LOG_WARNING(Config, "shared text");
}

TEST(LogRepeat, FunctionIsPartOfTheKey) {
    testing::internal::CaptureStderr();
    LogFromA();
    LogFromB();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("GPU_REPEAT"), std::string::npos) << out;
    EXPECT_EQ(SplitLines(out).size(), 2u);
}

// The text is written as it stands, so one message can cover several lines of the log.
TEST(LogFormat, EmbeddedNewlineIsKeptAndOneMoreEndsTheLine) {
    testing::internal::CaptureStderr();
    const int line = __LINE__ + 1;
    LOG_CRITICAL(Lib_Ajm, "first\nsecond");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              Prefix(64, 5, line, __func__) + "first\nsecond\n");
}

// Filling the table is permanent for the process, so it runs in a child.
TEST(LogRepeatDeathTest, FullTableWritesNewMessagesEveryTime) {
    // The child cannot report through the parent's expectations, so it gathers its result in ok
    // and passes it on as the exit code.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Other tests may already have stored keys; fill whatever is left.
            for (int i = 0; i < 5000; ++i) {
                // Each number makes a different text and so a new key; 5000 of them are more than
                // the table can take.
                LOG_WARNING(Loader, "filler {}", i);
            }
            testing::internal::CaptureStderr();
            for (int i = 0; i < 5; ++i) {
                // A text that finds no room has no count, so all five calls are written in full
                // and none carries GPU_REPEAT.
                LOG_WARNING(Loader, "after the table is full");
            }
            const std::string out = testing::internal::GetCapturedStderr();
            const auto lines = SplitLines(out);
            bool ok = lines.size() == 5 && out.find("GPU_REPEAT") == std::string::npos;
            // A filler stored before the table filled up is still counted.
            testing::internal::CaptureStderr();
            LOG_WARNING(Loader, "filler {}", 0);
            ok = ok && testing::internal::GetCapturedStderr().rfind("GPU_REPEAT count=2 ", 0) == 0;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
