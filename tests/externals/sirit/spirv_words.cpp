/*
 * Turns assembled SPIR-V words back into something tests can compare. Parsing walks the
 * instruction stream by the length each instruction states, and string operands are unpacked from
 * the result as a second step. Validation and disassembly go through SPIRV-Tools for the Vulkan
 * 1.3 environment and return text that fits into a failure message.
 */
#include "spirv_words.h"

#include <stdexcept>

#include <spirv-tools/libspirv.hpp>

namespace SiritTest {

std::vector<Instruction> ParseInstructions(const std::vector<std::uint32_t>& words) {
    if (words.size() < 5 || words[0] != spv::MagicNumber) {
        throw std::runtime_error("not a SPIR-V module");
    }
    std::vector<Instruction> result;
    for (std::size_t i = 5; i < words.size();) {
        // The upper half is the length including this word, the lower half the opcode: 0x00040015
        // is opcode 21 with three operands.
        const std::uint32_t count = words[i] >> 16;
        // A zero length would keep the loop on the same word, and one that is too large would read
        // past the end.
        if (count == 0 || i + count > words.size()) {
            throw std::runtime_error("bad word count at word " + std::to_string(i));
        }
        result.push_back(Instruction{static_cast<spv::Op>(words[i] & 0xFFFF),
                                     {words.begin() + i + 1, words.begin() + i + count}});
        i += count;
    }
    return result;
}

std::string LiteralString(const std::vector<std::uint32_t>& operands, std::size_t first) {
    std::string text;
    for (std::size_t i = first; i < operands.size(); ++i) {
        for (int byte = 0; byte < 4; ++byte) {
            // Characters are packed lowest byte first, so "main" is 0x6E69616D followed by a zero
            // word.
            const char c = static_cast<char>((operands[i] >> (8 * byte)) & 0xFF);
            if (c == '\0') {
                return text;
            }
            text.push_back(c);
        }
    }
    return text;
}

std::string ValidateVulkan13(const std::vector<std::uint32_t>& words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& position,
                                 const char* message) {
        messages += "word " + std::to_string(position.index) + ": " + message + "\n";
    });
    // A failure without any message must not yield an empty string, which callers take as success.
    if (!tools.Validate(words) && messages.empty()) {
        messages = "invalid module";
    }
    return messages;
}

std::string Disassemble(const std::vector<std::uint32_t>& words) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string text;
    if (!tools.Disassemble(words, &text, SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES)) {
        return "<cannot disassemble>";
    }
    return text;
}

} // namespace SiritTest
