#pragma once

#include <cstddef>
#include <vector>

#include "common/types.h"

namespace Shader {

// Generated code that copies the words a shader reads through pointer tables in guest memory
// into the flat buffer, starting at word 16.
using PFN_SrtWalker = void (*)(const u32* user_data, u32* flat_dst);

// The walkers of one shader and the size of its flat buffer.
struct PersistentSrtInfo {
    PFN_SrtWalker walker_func{};
    size_t walker_func_size{};
    u32 flattened_bufsize_dw{16};
    PFN_SrtWalker capture_walker_func{};
    size_t capture_walker_func_size{};
    u32 capture_schema{};
    std::vector<u32> capture_relocations;
};

// Runs `walker` over a full set of user-data words into `flat`. False when the walk met a table
// outside guest memory: it stopped following that table, and the caller must not use the words
// it did not reach (RunSrtWalker leaves them as they were).
bool RunSrtWalker(PFN_SrtWalker walker, const u32* user_data, u32* flat);

// Called by walker code before every guest read it has not checked yet: 1 when every byte of
// [address, address + size) is guest memory by the memory bridge's backing lookup, else 0, and
// the walk running on this thread has failed. The last mapping found is remembered for the rest
// of the walk, so a table of many words costs one lookup.
u32 CheckSrtRange(u64 address, u64 size);

// Called by the walker fault handler, on the faulting thread, when a checked read faulted all the
// same (the guest took its page's access away): the walk running there has failed. Every walker
// run goes through RunSrtWalker, which has touched this thread's walk state before the walker
// starts, so nothing is allocated here.
void FailSrtWalk(u64 fault_address);

} // namespace Shader
