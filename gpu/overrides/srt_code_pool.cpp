#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/decoder.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/signal_dispatch.h"
#include "gpu/overrides/flatten_extended_userdata_pass.h"
#include "gpu/overrides/srt_code_pool.h"
#include "gpu/srt_walker_capture.h"

namespace Shader::Srt {

std::mutex g_srt_mutex;

namespace {

constexpr u32 SignalPriority = 1;
// Stored walkers larger than this are refused; generated ones are far smaller.
constexpr size_t MaxStoredWalker = 0x400000;
constexpr u32 MaxRelocations = 65536;

// One block: the same memory mapped twice, written through `write` and run at `exec`.
struct CodeBlock {
    CodeBlock(u8* write_, u8* exec_) : write{write_}, exec{exec_}, gen{BlockSize, write_} {}
    ~CodeBlock() {
        munmap(write, BlockSize);
        munmap(exec, BlockSize);
    }
    CodeBlock(const CodeBlock&) = delete;
    CodeBlock& operator=(const CodeBlock&) = delete;

    u8* write;
    u8* exec;
    Xbyak::CodeGenerator gen;
};

struct DedupEntry {
    const u8* write;
    const u8* exec;
    size_t size;
};

// The blocks and the dedup table are never destroyed: translator threads may still store
// walkers, and walkers may still run, while the process runs its exit-time destructors.
std::vector<std::unique_ptr<CodeBlock>>& g_srt_blocks =
    *new std::vector<std::unique_ptr<CodeBlock>>;
// Read by the fault handler without the lock: entries are filled before the count grows.
std::array<std::atomic<uintptr_t>, MaxBlocks> g_srt_block_starts{};
std::atomic<u64> g_srt_block_count{0};
std::unordered_multimap<u64, DedupEntry>& g_srt_dedup =
    *new std::unordered_multimap<u64, DedupEntry>;
u64 g_srt_registrations = 0;
u64 g_srt_requested = 0;
u64 g_srt_stored = 0;
u64 g_srt_dedup_hits = 0;

std::unique_ptr<CodeBlock> MapBlock() {
    const int fd = memfd_create("kel-srt-code", MFD_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("SRT walker code: no memory for a code block");
    }
    void* write = MAP_FAILED;
    void* exec = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(BlockSize)) == 0) {
        write = mmap(nullptr, BlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        exec = mmap(nullptr, BlockSize, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (write == MAP_FAILED || exec == MAP_FAILED) {
        if (write != MAP_FAILED) {
            munmap(write, BlockSize);
        }
        if (exec != MAP_FAILED) {
            munmap(exec, BlockSize);
        }
        throw std::runtime_error("SRT walker code: cannot map a code block");
    }
    return std::make_unique<CodeBlock>(static_cast<u8*>(write), static_cast<u8*>(exec));
}

CodeBlock& BlockOf(const Xbyak::CodeGenerator& gen) {
    for (const auto& block : g_srt_blocks) {
        if (&block->gen == &gen) {
            return *block;
        }
    }
    UNREACHABLE_MSG("Code generator outside the SRT code pool");
}

u64 HashCode(const u8* bytes, size_t size) {
    u64 hash = 0xcbf29ce484222325ULL ^ size;
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Copies verified stored code into the pool with this process's call-out targets patched in:
// ReadCapturedSrt at `relocations`, CheckSrtRange at `check_sites`. The caller holds g_srt_mutex.
PFN_SrtWalker Append(std::span<const u8> code, std::span<const u32> relocations,
                     std::span<const u32> check_sites) {
    Xbyak::CodeGenerator& gen = SrtCode(code.size());
    u8* const begin = const_cast<u8*>(gen.getCurr());
    std::memcpy(begin, code.data(), code.size());
    const auto patch = [&](std::span<const u32> offsets, u64 target) {
        for (const u32 offset : offsets) {
            std::memcpy(begin + offset, &target, sizeof(target));
        }
    };
    patch(relocations, reinterpret_cast<u64>(&ReadCapturedSrt));
    patch(check_sites, reinterpret_cast<u64>(&CheckSrtRange));
    gen.setSize(gen.getSize() + code.size());
    gen.ready();
    return SrtDedup(gen, begin);
}

} // Anonymous namespace

Xbyak::CodeGenerator& SrtCode(size_t bytes) {
    ASSERT_MSG(bytes <= BlockSize, "SRT walker code: {} bytes do not fit a block", bytes);
    if (!g_srt_blocks.empty() && g_srt_blocks.back()->gen.getSize() + bytes <= BlockSize) {
        return g_srt_blocks.back()->gen;
    }
    ASSERT_MSG(g_srt_blocks.size() < MaxBlocks, "SRT walker code: {} blocks full", MaxBlocks);
    if (g_srt_blocks.empty()) {
        // The decoder is made here, before any walker can fault, so that the fault handler never
        // creates it.
        Common::Decoder::Instance();
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
            SrtWalkerSignalHandler, SignalPriority);
    }
    std::unique_ptr<CodeBlock> block = MapBlock();
    const size_t index = g_srt_blocks.size();
    g_srt_block_starts[index].store(reinterpret_cast<uintptr_t>(block->exec),
                                    std::memory_order_release);
    g_srt_blocks.push_back(std::move(block));
    g_srt_block_count.store(index + 1, std::memory_order_release);
    if (index + 1 > 1) {
        SrtStats("new_block");
    }
    return g_srt_blocks.back()->gen;
}

PFN_SrtWalker SrtDedup(Xbyak::CodeGenerator& gen, const u8* begin) {
    CodeBlock& block = BlockOf(gen);
    const u64 n = ++g_srt_registrations;
    const size_t size = static_cast<size_t>(gen.getCurr() - begin);
    g_srt_requested += size;
    if (n >= 256 && (std::has_single_bit(n) || n % 8192 == 0)) {
        SrtStats("periodic");
    }
    const u8* const exec = block.exec + (begin - block.write);
    if (size == 0) {
        return reinterpret_cast<PFN_SrtWalker>(const_cast<u8*>(exec));
    }
    const u64 hash = HashCode(begin, size);
    const auto [first, last] = g_srt_dedup.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        const DedupEntry& entry = it->second;
        if (entry.size == size && std::memcmp(entry.write, begin, size) == 0) {
            gen.setSize(static_cast<size_t>(begin - block.write));
            ++g_srt_dedup_hits;
            return reinterpret_cast<PFN_SrtWalker>(const_cast<u8*>(entry.exec));
        }
    }
    g_srt_dedup.emplace(hash, DedupEntry{begin, exec, size});
    g_srt_stored += size;
    return reinterpret_cast<PFN_SrtWalker>(const_cast<u8*>(exec));
}

void SrtStats(const char* reason) {
    std::fprintf(stderr, "SRT_CODE %s blocks=%zu requested=%llu stored=%llu dedup_hits=%llu "
                 "walkers=%llu\n",
                 reason, g_srt_blocks.size(), static_cast<unsigned long long>(g_srt_requested),
                 static_cast<unsigned long long>(g_srt_stored),
                 static_cast<unsigned long long>(g_srt_dedup_hits),
                 static_cast<unsigned long long>(g_srt_registrations));
}

SrtCodeCounters SrtCounters() {
    const std::scoped_lock lock{g_srt_mutex};
    return {g_srt_blocks.size(), g_srt_registrations, g_srt_requested, g_srt_stored,
            g_srt_dedup_hits};
}

// Runs inside the signal handler: it reads the block table and the faulting instruction, rewrites
// the saved context and marks the walk failed, and nothing else. The walk's caller reports the
// failure once the walker returns.
bool SrtWalkerSignalHandler(void* context, void* fault_address) {
    auto* const ucontext = static_cast<ucontext_t*>(context);
    greg_t* const regs = ucontext->uc_mcontext.gregs;
    const uintptr_t rip = static_cast<uintptr_t>(regs[REG_RIP]);
    const u64 count = g_srt_block_count.load(std::memory_order_acquire);
    uintptr_t block_end = 0;
    for (u64 i = 0; i < count; ++i) {
        const uintptr_t start = g_srt_block_starts[i].load(std::memory_order_acquire);
        if (rip >= start && rip < start + BlockSize) {
            block_end = start + BlockSize;
            break;
        }
    }
    if (block_end == 0) {
        return false;
    }
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const u64 available = std::min<u64>(15, block_end - rip);
    const bool decoded = ZYAN_SUCCESS(Common::Decoder::Instance()->decodeInstruction(
        inst, operands, reinterpret_cast<const void*>(rip), available));
    // Stored walker code loads only into these registers; anything else is no walker load, and
    // the fault is left to the program's own report.
    if (!decoded || inst.mnemonic != ZYDIS_MNEMONIC_MOV ||
        operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
        operands[1].type != ZYDIS_OPERAND_TYPE_MEMORY) {
        return false;
    }
    // The load yields zero and the walk has failed, for this run only: the register is cleared
    // in the saved context and execution resumes after the load. The code stays as it is for
    // every other run and for every shader that shares it.
    switch (operands[0].reg.value) {
    case ZYDIS_REGISTER_R10D:
        regs[REG_R10] = 0;
        break;
    case ZYDIS_REGISTER_RDI:
        regs[REG_RDI] = 0;
        break;
    default:
        return false;
    }
    regs[REG_RIP] = static_cast<greg_t>(rip + inst.length);
    FailSrtWalk(reinterpret_cast<u64>(fault_address));
    return true;
}

} // namespace Shader::Srt

namespace Shader {

PFN_SrtWalker RegisterWalkerCode(const u8* code, size_t size, u32 flattened_bufsize_dw) {
    if (code == nullptr || size == 0 || size > Srt::MaxStoredWalker) {
        return nullptr;
    }
    const std::span<const u8> bytes{code, size};
    std::vector<u32> check_sites;
    if (!Srt::VerifyWalkerCode(bytes, flattened_bufsize_dw, false, {}, &check_sites)) {
        return nullptr;
    }
    const std::scoped_lock lock{Srt::g_srt_mutex};
    return Srt::Append(bytes, {}, check_sites);
}

PFN_SrtWalker RegisterCaptureWalkerCode(const u8* code, size_t size,
                                        std::span<const u32> relocations,
                                        u32 flattened_bufsize_dw) {
    if (code == nullptr || size == 0 || size > Srt::MaxStoredWalker || relocations.empty() ||
        relocations.size() > Srt::MaxRelocations) {
        return nullptr;
    }
    for (const u32 r : relocations) {
        if (r < 2 || r > size || size - r < 8 || code[r - 2] != 0x48 || code[r - 1] != 0xB8) {
            return nullptr;
        }
    }
    const std::span<const u8> bytes{code, size};
    if (!Srt::VerifyWalkerCode(bytes, flattened_bufsize_dw, true, relocations)) {
        return nullptr;
    }
    const std::scoped_lock lock{Srt::g_srt_mutex};
    return Srt::Append(bytes, relocations, {});
}

} // namespace Shader
