// Shader modules built through the builder, shared by the validation and device tests.
#pragma once

#include <cstdint>
#include <vector>

namespace SiritTest {

using Words = std::vector<std::uint32_t>;

/// Compute shader, 64 invocations per workgroup, binding 0 a storage buffer of u32:
/// data[i] = sum over k in 0..3 of (data[i] + k), doubled when i is even.
/// Built with a loop (header phis created open and patched afterwards) and a selection,
/// and with module-level declarations deliberately requested after the function body.
Words BuildStorageBufferCompute();

/// The value the compute shader leaves in element `index` that held `value`.
constexpr std::uint32_t ExpectedComputeResult(std::uint32_t index, std::uint32_t value) {
    const std::uint32_t sum = 4 * value + 6;
    return index % 2 == 0 ? sum * 2 : sum;
}

Words BuildVertexShader();
Words BuildFragmentShader();
Words BuildGeometryShader();
Words BuildTessControlShader();
Words BuildTessEvalShader();

/// Compute and fragment modules that use every instruction group the back end emits:
/// atomics, barriers, subgroup operations, clock, images, GLSL.std.450 and AMD extended
/// instructions, conversions, bit operations, function calls, debug printing.
Words BuildComputeInstructionGroups();
Words BuildFragmentInstructionGroups();

} // namespace SiritTest
