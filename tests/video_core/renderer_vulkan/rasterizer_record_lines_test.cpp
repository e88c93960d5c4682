// The lines of a pre-walk record the command processor asks for ahead of its draw, against the
// fields the record's readers read: every line a reader reads is asked for once, and no line past
// them, for records of two and three stages holding from no buffer range and image key to all.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_rasterizer_record_lines.h"

namespace Vulkan::Test {
namespace {

using AmdGpu::ScoutDraw;
using AmdGpu::ScoutStage;
using Lines = std::set<size_t>;

struct Counts {
    u8 keys;
    u8 ranges;
};

// A record of `stages`, each valid and holding its counts, in memory of its own alignment.
std::unique_ptr<ScoutDraw> Record(std::initializer_list<Counts> stages) {
    auto draw = std::make_unique<ScoutDraw>();
    draw->num_stages = static_cast<u32>(stages.size());
    u32 s = 0;
    for (const Counts counts : stages) {
        ScoutStage& stage = draw->stages[s++];
        stage.valid = true;
        stage.num_image_keys = counts.keys;
        stage.num_buffer_ranges = counts.ranges;
    }
    return draw;
}

// The lines the readers read: the record's first, with the stage count, and every stage's up to
// the last field it holds, as the stage itself tells.
Lines ReadLines(const ScoutDraw& draw) {
    Lines lines{0};
    for (u32 s = 0; s < draw.num_stages; ++s) {
        const size_t start = offsetof(ScoutDraw, stages) + s * sizeof(ScoutStage);
        for (size_t at = start; at < start + draw.stages[s].UsedBytes(); ++at) {
            lines.insert(at / 64 * 64);
        }
    }
    return lines;
}

Lines AheadLines(const ScoutDraw& draw, bool whole) {
    Lines lines;
    RecordLines::Ahead(draw, whole, [&](size_t at) { EXPECT_TRUE(lines.insert(at).second) << at; });
    return lines;
}

Lines TailLines(const ScoutDraw& draw) {
    Lines lines;
    RecordLines::Tails(draw, [&](size_t at) { EXPECT_TRUE(lines.insert(at).second) << at; });
    return lines;
}

constexpr Counts Full{ScoutStage::MaxImageKeys, ScoutStage::MaxBufferRanges};
constexpr std::array<Counts, 7> StageCounts{{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 2}, Full}};

// The lines asked for two draws ahead and those asked a draw later are together exactly the lines
// the readers read, none of them asked twice; the later stages' lines asked first do not depend on
// their counts, which have not arrived then, and a second stage of two ranges or fewer and no
// image key, which starts a line, has nothing left for the later request.
TEST(RecordLinesTest, WhatIsAskedForIsWhatTheReadersRead) {
    for (const Counts first : StageCounts) {
        for (const Counts second : StageCounts) {
            for (const bool third : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "stages " << (third ? 3 : 2) << ", first " << int{first.keys}
                             << "/" << int{first.ranges} << ", second " << int{second.keys}
                             << "/" << int{second.ranges});
                const auto draw =
                    third ? Record({first, second, second}) : Record({first, second});
                const Lines ahead = AheadLines(*draw, false);
                const Lines tails = TailLines(*draw);
                Lines asked = ahead;
                for (const size_t at : tails) {
                    EXPECT_TRUE(asked.insert(at).second) << "asked twice: " << at;
                }
                EXPECT_EQ(asked, ReadLines(*draw));
                // The later stages' counts cleared: the lines asked first stay the same.
                const auto blank =
                    third ? Record({first, {0, 0}, {0, 0}}) : Record({first, {0, 0}});
                EXPECT_EQ(ahead, AheadLines(*blank, false));
                if (!third) {
                    EXPECT_EQ(tails.empty(), second.keys == 0 && second.ranges <= 2);
                }
            }
        }
    }
}

// A record asked for whole, when no draw asked for it two draws ahead, has every line of its
// later stages asked for, since their counts cannot be read yet; its first stage only to its last
// field.
TEST(RecordLinesTest, AWholeRecordAsksForItsLaterStagesWhole) {
    const auto draw = Record({{0, 0}, {0, 1}});
    Lines expected = ReadLines(*Record({{0, 0}}));
    const size_t second = offsetof(ScoutDraw, stages) + sizeof(ScoutStage);
    for (size_t at = second; at < second + sizeof(ScoutStage); at += 64) {
        expected.insert(at);
    }
    EXPECT_EQ(AheadLines(*draw, true), expected);
    // The common draw of a pixel stage reading nothing and a vertex stage reading one constant
    // block: the vertex stage's lines past its range are not asked for at all.
    EXPECT_LT(AheadLines(*draw, false).size(), expected.size());
    EXPECT_TRUE(TailLines(*draw).empty());
}

} // namespace
} // namespace Vulkan::Test
