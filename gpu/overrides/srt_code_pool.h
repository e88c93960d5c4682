#pragma once

// The process-wide pool of generated walker code, shared by the flattening pass and the
// registration of stored walkers. Only those two include it.
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include <xbyak/xbyak.h>

#include "common/types.h"
#include "shader_recompiler/srt_info.h"

namespace Shader::Srt {

// Serialises the flattening pass, the registration of stored walkers and the pool behind them.
extern std::mutex g_srt_mutex;

constexpr size_t BlockSize = 0x4000000;
constexpr size_t MaxBlocks = 64;

// Returns the generator of the block that receives the next code, with at least `bytes` free.
// The generator writes through a mapping that is never executable; the same memory is mapped
// a second time read+execute, and only that address is ever called. Callers hold g_srt_mutex.
Xbyak::CodeGenerator& SrtCode(size_t bytes);

// The walker just written to `block` from `begin` (a write address) up to the block's end: its
// executable entry, or that of an older identical copy, in which case the new bytes are given
// back to the block. Callers hold g_srt_mutex.
PFN_SrtWalker SrtDedup(Xbyak::CodeGenerator& block, const u8* begin);

// Prints the pool statistics line to standard error.
void SrtStats(const char* reason);

// The access-violation handler of walker code: a guest load that faults reads zero and fails
// the walk for this run, and execution goes on after it. Shared code is never rewritten.
bool SrtWalkerSignalHandler(void* context, void* fault_address);

struct SrtCodeCounters {
    size_t blocks;
    u64 registrations;
    u64 requested;
    u64 stored;
    u64 dedup_hits;
};
SrtCodeCounters SrtCounters();

// Grammar check of stored walker code: true when the bytes are exactly a walker the generator
// could have produced for a flat buffer of `flat_dwords` words. A capture walker's call-out
// address fields must sit exactly at `relocations`, in order. A plain walker reads guest memory
// only where a range check has passed; `check_sites`, when given, gets the offsets of the checks'
// eight-byte target fields.
bool VerifyWalkerCode(std::span<const u8> code, u32 flat_dwords, bool capture,
                      std::span<const u32> relocations, std::vector<u32>* check_sites = nullptr);

} // namespace Shader::Srt
