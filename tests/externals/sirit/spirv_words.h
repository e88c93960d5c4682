// Test helpers: read assembled SPIR-V back into instructions and validate it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

namespace SiritTest {

struct Instruction {
    spv::Op op;
    std::vector<std::uint32_t> operands;
};

/// Splits a module after its five header words; a malformed word count throws.
std::vector<Instruction> ParseInstructions(const std::vector<std::uint32_t>& words);

/// Decodes a literal string operand starting at `first`.
std::string LiteralString(const std::vector<std::uint32_t>& operands, std::size_t first);

/// Validates for the Vulkan 1.3 environment; returns the validator's messages, empty when valid.
std::string ValidateVulkan13(const std::vector<std::uint32_t>& words);

/// Human-readable disassembly for failure messages.
std::string Disassemble(const std::vector<std::uint32_t>& words);

} // namespace SiritTest
