/*
 * Gives hardware and logical shader stages separate types and lets fmt print a hardware stage by
 * its short name.
 */
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader {

// The hardware stage a guest program runs as.
enum class HwStage : u32 {
    Fragment,
    Vertex,
    Geometry,
    Export,
    Hull,
    Local,
    Compute,
};

// The logical stage the program is translated as.
enum class SwStage : u32 {
    Fragment,
    TessellationControl,
    TessellationEval,
    Vertex,
    Geometry,
    Compute,
};

constexpr std::string_view NameOf(HwStage stage) {
    // The enumerator's value is the index, so this list must keep the order of HwStage: Hull is 4
    // and gives "hs".
    constexpr std::string_view names[]{"fs", "vs", "gs", "es", "hs", "ls", "cs"};
    const u32 index = static_cast<u32>(stage);
    // A number cast to HwStage from outside the list gets a name too, without reading past the
    // array.
    return index < std::size(names) ? names[index] : std::string_view{"unknown"};
}

} // namespace Shader

template <>
struct fmt::formatter<Shader::HwStage> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::HwStage stage, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::NameOf(stage), ctx);
    }
};
