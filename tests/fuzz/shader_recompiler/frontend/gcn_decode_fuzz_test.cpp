// Seeded mutations of assembled GCN code decoded instruction by instruction with AddressSanitizer
// and UndefinedBehaviorSanitizer watching: every program must decode to its end or be refused
// through an assertion (which throws on this thread). Programs live in exactly sized buffers, so
// a decoder that reads a word past the end of the code is caught.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"
#include "tests/fuzz/fuzz_budget.h"
#include "tools/gcn/gcn_code.h"

namespace Shader::Gcn {
namespace {

// Failed assertions throw on this thread while the fuzz runs.
[[gnu::noinline]] void AssertionsThrow(bool on) {
    kel::assert_throws = on;
}

// Decodes the whole program; true when every instruction decoded.
bool DecodeAll(const std::vector<u32>& code) {
    GcnCodeSlice slice{code.data(), code.data() + code.size()};
    GcnDecodeContext decoder;
    try {
        while (!slice.atEnd()) {
            const u32* before = slice.m_ptr;
            decoder.decodeInstruction(slice);
            if (slice.m_ptr <= before || slice.m_ptr > code.data() + code.size()) {
                ADD_FAILURE() << "the cursor did not move forward within the code";
                return false;
            }
        }
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

TEST(GcnDecodeFuzz, EveryMutatedProgramDecodesOrIsRefused) {
    const auto lines = KelTest::Gcn::ReadListing(std::string{KEL_GCN_DIR} + "/corpus.enc.txt");
    ASSERT_GT(lines.size(), 100u);
    std::vector<std::vector<u32>> instructions;
    for (const auto& line : lines) {
        instructions.push_back(line.Words());
    }
    AssertionsThrow(true);
    FuzzBudget fuzz;
    u64 decoded = 0;
    while (fuzz.Next()) {
        // A run of assembled instructions...
        std::vector<u32> code;
        const u64 count = 1 + fuzz.Below(16);
        for (u64 i = 0; i < count; ++i) {
            const auto& inst = fuzz.Pick(instructions);
            code.insert(code.end(), inst.begin(), inst.end());
        }
        // ...with words flipped, set to extremes, or cut short.
        const u64 steps = 1 + fuzz.Below(3);
        for (u64 step = 0; step < steps && !code.empty(); ++step) {
            const size_t at = fuzz.Below(code.size());
            switch (fuzz.Below(3)) {
            case 0:
                code[at] ^= 1u << fuzz.Below(32);
                break;
            case 1: {
                static constexpr u32 extremes[] = {0, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFF};
                code[at] = extremes[fuzz.Below(std::size(extremes))];
                break;
            }
            default:
                code.resize(at);
                break;
            }
        }
        SCOPED_TRACE(fuzz.seed);
        decoded += DecodeAll(code) ? 1 : 0;
    }
    AssertionsThrow(false);
    EXPECT_GT(decoded, 0u);
    EXPECT_LT(decoded, fuzz.inputs);
}

} // namespace
} // namespace Shader::Gcn
