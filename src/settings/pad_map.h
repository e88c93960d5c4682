// The controller layout of pads without a touchpad, as stored in the setting pad_map:
// comma-separated "source=target" pieces for the buttons that differ from the default layout.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kel::pad_map {

struct PadName {
    const char* key;
    const char* label;
};

inline constexpr int kSourceCount = 22;
inline constexpr int kTargetCount = 24;

extern const PadName kSources[kSourceCount];
extern const PadName kTargets[kTargetCount];

using PadMap = std::array<int, kSourceCount>;
extern const PadMap kDefaultMap;

// Reads a pad_map text over the default layout. Pieces without "=", or naming a source or a
// target that does not exist (keys compare exactly, blanks included), change nothing; a later
// piece for the same source wins.
void ParseMap(std::string_view text, PadMap& map);

// The pad_map text of the entries that differ from the default layout, in source order.
std::string FormatMap(const PadMap& map);

} // namespace kel::pad_map
