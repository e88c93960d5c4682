// Compiling a GLSL shader to SPIR-V in this process through the glslang library. Tests use it for
// reference modules that our own code did not produce; benchmarks use it as the baseline that our
// shader code is timed against (only the compile and the SPIR-V generation, not a process start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KelGlsl {

enum class GlslStage { Vertex, Fragment, Compute };

// Parses, links and generates SPIR-V (Vulkan 1.3) for one GLSL source. Throws with glslang's log
// when the source does not compile.
std::vector<std::uint32_t> CompileGlsl(const std::string& source, GlslStage stage);

// The number of instructions of a SPIR-V module.
inline std::size_t CountSpirvInstructions(const std::vector<std::uint32_t>& words) {
    std::size_t count = 0;
    for (std::size_t i = 5; i < words.size(); i += words[i] >> 16) {
        if ((words[i] >> 16) == 0) {
            break; // a malformed word count would never move on
        }
        ++count;
    }
    return count;
}

} // namespace KelGlsl
