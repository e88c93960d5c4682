// Seeded mutations of the user-data pointers of a vertex shader that calls its fetch shader, run
// through the whole translation driver with AddressSanitizer and UndefinedBehaviorSanitizer
// watching. The fetch shader's address (s[4:5]) and its vertex-buffer table's (s[2:3]) are set to
// guest memory, unmapped and non-canonical addresses, addresses above 2^40, host memory the guest
// never mapped (a heap and a stack copy of the real code and table, poisoned for the sanitizer, and
// an unreadable page), or bit flips of good pointers. Every input must translate or be refused;
// none may read host memory outside the guest's mappings.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/fuzz/fuzz_budget.h"
#include "tools/gcn/gcn_code.h"
#include "tools/guest_heap/guest_words.h"

namespace {

std::vector<u32> Code(const std::string& name) {
    return KelTest::Gcn::ReadCode(std::string{KEL_GCN_DIR} + "/" + name + ".bin");
}

enum class Target {
    Guest,
    Unmapped,
    NonCanonical,
    AboveGuestSpace,
    HostHeap,
    HostStack,
    Unreadable,
    Flipped,
    Count,
};

bool ReadsHost(Target target) {
    return target == Target::HostHeap || target == Target::HostStack;
}

TEST(UserDataPointerFuzz, TranslationReadsOnlyGuestMemory) {
    const std::vector<u32> vs = Code("vs_fetch");
    const std::vector<u32> fetch_code = Code("fetch_example");
    constexpr size_t TableWords = 16;
    u32* const fetch = KelTest::GuestCopy(fetch_code);
    u32* const table = KelTest::GuestWords(TableWords);
    // Dword 3 of the descriptor at dword 4: selects X, Y, Z, W; 32_32_32 float.
    table[4 + 3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7u << 12 | 13u << 15;

    // Host copies of the same code and table: a reader that followed a pointer to them would
    // translate; the sanitizer reports any read of them.
    std::vector<u32> heap(fetch_code.size() + TableWords);
    std::memcpy(heap.data(), fetch_code.data(), fetch_code.size() * 4);
    std::memcpy(heap.data() + fetch_code.size(), table, TableWords * 4);
    std::array<u32, 64> stack{};
    ASSERT_LE(heap.size(), stack.size());
    std::memcpy(stack.data(), heap.data(), heap.size() * 4);
    void* const page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    std::memcpy(page, heap.data(), heap.size() * 4);
    ASSERT_EQ(mprotect(page, 4096, PROT_NONE), 0);
    ASAN_POISON_MEMORY_REGION(heap.data(), heap.size() * 4);
    ASAN_POISON_MEMORY_REGION(stack.data(), sizeof(stack));

    Shader::Profile profile{};
    profile.support_float64 = true;
    profile.subgroup_size = 64;
    Shader::Pools pools;
    FuzzBudget fuzz;
    u64 translated = 0;
    while (fuzz.Next()) {
        SCOPED_TRACE(fuzz.seed);
        std::array<u32, 16> user_data{};
        // Pair 2 is the table, pair 4 the fetch shader; which host copy offset each one takes.
        const std::array<std::pair<u32, u64>, 2> pairs{{{2, fetch_code.size()}, {4, 0}}};
        std::array<Target, 2> targets{};
        for (size_t p = 0; p < pairs.size(); ++p) {
            const auto& [reg, host_offset] = pairs[p];
            const u64 good = reg == 2 ? reinterpret_cast<u64>(table) : reinterpret_cast<u64>(fetch);
            const auto target = fuzz.Below(4) == 0
                                    ? Target::Guest
                                    : static_cast<Target>(fuzz.Below(static_cast<u64>(Target::Count)));
            u64 address = good;
            switch (target) {
            case Target::Guest:
                break;
            case Target::Unmapped:
                address = 0x1000 + fuzz.Below(0x10000) * 4;
                break;
            case Target::NonCanonical:
                address = (u64{1} << 47) | (fuzz.Below(u64{1} << 32) * 4);
                break;
            case Target::AboveGuestSpace:
                address = (u64{1} << 40) + fuzz.Below(u64{1} << 44) * 4;
                break;
            case Target::HostHeap:
                address = reinterpret_cast<u64>(heap.data() + host_offset);
                break;
            case Target::HostStack:
                address = reinterpret_cast<u64>(stack.data() + host_offset);
                break;
            case Target::Unreadable:
                address = reinterpret_cast<u64>(static_cast<u32*>(page) + host_offset);
                break;
            default:
                address = good ^ (u64{1} << fuzz.Below(48));
                break;
            }
            targets[p] = target;
            KelTest::PutPointer(user_data, reg, address);
        }
        // The table is followed only when the real fetch shader, whose one attribute names it,
        // is the one called.
        const bool reads_host = ReadsHost(targets[1]) ||
                                (targets[1] == Target::Guest && ReadsHost(targets[0]));
        Shader::Info info{Shader::HwStage::Vertex, Shader::SwStage::Vertex,
                          Shader::ShaderParams{.user_data = user_data, .code = vs, .hash = 1}};
        Shader::RuntimeInfo runtime_info{Shader::HwStage::Vertex, Shader::SwStage::Vertex};
        runtime_info.props.num_user_data = 6;
        const auto program = Shader::TryTranslateProgram(vs, pools, info, runtime_info, profile);
        // A fetch shader that is not in guest memory is refused by the parse and loads nothing:
        // the vertex shader then translates without attributes.
        if (program) {
            ++translated;
            EXPECT_FALSE(reads_host && info.loads.GetAny(Shader::IR::Attribute::Param0))
                << "a pointer into host memory was followed";
        }
    }
    ASAN_UNPOISON_MEMORY_REGION(heap.data(), heap.size() * 4);
    ASAN_UNPOISON_MEMORY_REGION(stack.data(), sizeof(stack));
    munmap(page, 4096);
    EXPECT_GT(translated, 0u);
    EXPECT_LT(translated, fuzz.inputs);
}

} // namespace
