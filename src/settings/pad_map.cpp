/*
 * Translates a controller button mapping to and from a short text such as "a=circle,b=cross". A
 * PadMap is indexed by position in kSources and holds positions in kTargets, so the order of both
 * tables is part of the data. ParseMap starts from the default and applies the text; FormatMap
 * writes just the differences, so its output parses back to the same map when the entries are in
 * range.
 */
#include "settings/pad_map.h"

namespace kel::pad_map {

// Inserting or reordering entries shifts the meaning of kDefaultMap and of maps already in memory;
// the saved text uses keys and is unaffected.
const PadName kSources[kSourceCount] = {
    {"a", "A"},
    {"b", "B"},
    {"x", "X"},
    {"y", "Y"},
    {"lb", "LB"},
    {"rb", "RB"},
    {"lt", "LT"},
    {"rt", "RT"},
    {"ls", "Left stick press"},
    {"rs", "Right stick press"},
    {"view", "View"},
    {"menu", "Menu"},
    {"guide", "Guide (Xbox button)"},
    {"share", "Share"},
    {"up", "D-pad up"},
    {"down", "D-pad down"},
    {"left", "D-pad left"},
    {"right", "D-pad right"},
    {"l4", "L4 (Steam Deck back, left upper)"},
    {"l5", "L5 (Steam Deck back, left lower)"},
    {"r4", "R4 (Steam Deck back, right upper)"},
    {"r5", "R5 (Steam Deck back, right lower)"},
};

// Position 0 means no action. Keys such as "up" occur in both tables, and ParseMap looks up each
// side in its own.
const PadName kTargets[kTargetCount] = {
    {"none", "Nothing"},
    {"cross", "Cross"},
    {"circle", "Circle"},
    {"square", "Square"},
    {"triangle", "Triangle"},
    {"l1", "L1"},
    {"r1", "R1"},
    {"l2", "L2"},
    {"r2", "R2"},
    {"l3", "L3"},
    {"r3", "R3"},
    {"options", "Options"},
    {"ps", "PS button"},
    {"up", "D-pad up"},
    {"down", "D-pad down"},
    {"left", "D-pad left"},
    {"right", "D-pad right"},
    {"touch", "Touchpad press"},
    {"touch_left", "Touchpad left"},
    {"touch_right", "Touchpad right"},
    {"swipe_up", "Swipe up"},
    {"swipe_down", "Swipe down"},
    {"swipe_left", "Swipe left"},
    {"swipe_right", "Swipe right"},
};

// One target per source, in kSources order: position 10, "view", holds 18, which is "touch_left".
const PadMap kDefaultMap = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 19, 11, 0, 13, 14, 15, 16, 0, 0, 0, 0};

namespace {

// Matches exactly, including case and spaces, and returns -1 for an unknown key.
template <int N>
int Find(const PadName (&names)[N], std::string_view key) {
    for (int i = 0; i < N; ++i) {
        if (key == names[i].key) {
            return i;
        }
    }
    return -1;
}

} // namespace

void ParseMap(std::string_view text, PadMap& map) {
    map = kDefaultMap;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        // Without a comma the piece was the whole rest, so the text is emptied to end the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const int source = Find(kSources, piece.substr(0, equals));
        const int target = Find(kTargets, piece.substr(equals + 1));
        // Pieces with an unknown name are skipped and the rest still apply. When a source is
        // repeated, the last valid piece wins.
        if (source >= 0 && target >= 0) {
            map[source] = target;
        }
    }
}

std::string FormatMap(const PadMap& map) {
    std::string text;
    for (int i = 0; i < kSourceCount; ++i) {
        // Out-of-range targets are left out, which also protects the kTargets access below; such a
        // source parses back as its default.
        if (map[i] == kDefaultMap[i] || map[i] < 0 || map[i] >= kTargetCount) {
            continue;
        }
        if (!text.empty()) {
            text += ',';
        }
        text += kSources[i].key;
        text += '=';
        text += kTargets[map[i]].key;
    }
    return text;
}

} // namespace kel::pad_map
