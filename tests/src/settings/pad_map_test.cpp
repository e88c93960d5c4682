/*
 * Checks the text form of a controller mapping, a comma-separated list of source=target pairs.
 * Parsing starts from the default map and changes only the pairs it accepts; formatting writes
 * only the entries that differ from the default, in table order. The tests parse, compare with a
 * map built by key, then format and parse again.
 */
#include <gtest/gtest.h>

#include "settings/pad_map.h"

namespace kel::pad_map {
namespace {

int Target(const char* key) {
    for (int i = 0; i < kTargetCount; ++i) {
        if (std::string_view(kTargets[i].key) == key) {
            return i;
        }
    }
    return -1;
}

// The result is used directly as an index into the expected map, so source keys in the parse cases
// must exist in kSources.
int Source(const char* key) {
    for (int i = 0; i < kSourceCount; ++i) {
        if (std::string_view(kSources[i].key) == key) {
            return i;
        }
    }
    return -1;
}

TEST(PadMap, DefaultLayoutMatchesTheTableOfDefaults) {
    const char* defaults[kSourceCount] = {
        "cross", "circle", "square", "triangle", "l1",   "r1",    "l2",   "r2",
        "l3",    "r3",     "touch_left", "touch_right", "options", "none", "up", "down",
        "left",  "right",  "none", "none", "none", "none"};
    for (int i = 0; i < kSourceCount; ++i) {
        EXPECT_STREQ(kTargets[kDefaultMap[i]].key, defaults[i]) << kSources[i].key;
    }
}

struct ParseCase {
    const char* text;
    std::vector<std::pair<const char*, const char*>> differs; // source → target
    const char* formatted;
};

TEST(PadMap, ParseAndFormat) {
    // Names must match exactly, so spaces and capitals make a pair be ignored without harming its
    // neighbours. The last pair for a source wins, and a pair equal to the default formats to
    // nothing.
    const ParseCase cases[] = {
        {"", {}, ""},
        {"a=cross,b=circle", {}, ""},
        {"view=touch,l4=ps", {{"view", "touch"}, {"l4", "ps"}}, "view=touch,l4=ps"},
        {"l4=ps,view=touch", {{"view", "touch"}, {"l4", "ps"}}, "view=touch,l4=ps"},
        {"view=touch,view=ps", {{"view", "ps"}}, "view=ps"},
        {" view=touch", {}, ""},
        {"view =touch,menu= ps", {}, ""},
        {"VIEW=touch,view=TOUCH", {}, ""},
        {",,view,=,view=,=touch,nope=ps,view=nope,r5=swipe_right,", {{"r5", "swipe_right"}},
         "r5=swipe_right"},
        {"a=none,share=ps", {{"a", "none"}, {"share", "ps"}}, "a=none,share=ps"},
        {"view=touch=ps", {}, ""},
    };
    for (const ParseCase& c : cases) {
        PadMap map;
        // Filling with -1 proves that ParseMap sets every entry, not just the ones named in the
        // text.
        map.fill(-1);
        ParseMap(c.text, map);
        PadMap expected = kDefaultMap;
        for (const auto& [source, target] : c.differs) {
            expected[Source(source)] = Target(target);
        }
        EXPECT_EQ(map, expected) << c.text;
        EXPECT_EQ(FormatMap(map), c.formatted) << c.text;
        PadMap again;
        ParseMap(FormatMap(map), again);
        EXPECT_EQ(again, map) << c.text;
    }
}

TEST(PadMap, EveryPairRoundTrips) {
    for (int i = 0; i < kSourceCount; ++i) {
        for (int j = 0; j < kTargetCount; ++j) {
            PadMap map = kDefaultMap;
            map[i] = j;
            PadMap back;
            ParseMap(FormatMap(map), back);
            ASSERT_EQ(back, map) << kSources[i].key << "=" << kTargets[j].key;
            // The text is empty exactly when the chosen target is already the default for that
            // source.
            EXPECT_EQ(FormatMap(map).empty(), j == kDefaultMap[i]);
        }
    }
}

} // namespace
} // namespace kel::pad_map
