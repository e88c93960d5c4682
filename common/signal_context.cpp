/*
 * Picks the instruction pointer and page-fault error bits out of the registers saved for an x86-64
 * signal handler.
 */
#include <ucontext.h>

#include "common/signal_context.h"

namespace Common {
namespace {

// The bits describe the access only for a page fault.
u64 ErrorCode(void* ctx) {
    return static_cast<u64>(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_ERR]);
}

} // namespace

void* GetRip(void* ctx) {
    return reinterpret_cast<void*>(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RIP]);
}

bool IsWriteError(void* ctx) {
    return (ErrorCode(ctx) & 0x2) != 0;
}

bool IsExecuteError(void* ctx) {
    return (ErrorCode(ctx) & 0x10) != 0;
}

} // namespace Common
