/*
 * Gives host threads that run guest code their own copy of the guest's thread-local storage,
 * reached through GS. runtime_configure runs once, checks and copies the module records and draws
 * the canary; runtime_tls_attach then builds the blocks, the module table and the control block
 * for the calling thread. The configured state is shared by all threads without a lock, so it must
 * be complete before the first attach. The code patcher is the other half of the scheme: it turns
 * the guest's FS accesses into GS ones, which then land in the control block set up here.
 */
#include "guest_tls.h"

#include <asm/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "resolve.h"
#include "runtime.h"

uint64_t runtime_canary;
uint8_t* runtime_procparam;

namespace {

// One thread's guest TLS. The dtv holds two header words before the block addresses, so the module
// with id m has its block at dtv[m + 1] and blocks[m - 1].
struct GuestTls {
    void* allocations[BOOT_MAX_MODULES];
    uint8_t* blocks[BOOT_MAX_MODULES];
    uint64_t dtv[BOOT_MAX_MODULES + 2];
    uint64_t* tcb;
};

GuestModule layout[BOOT_MAX_MODULES];
uint64_t layout_count;
uint8_t* source_image;
bool tls_configured;

thread_local GuestTls* host_tls;
thread_local int32_t guest_errno;

uint64_t round_up(uint64_t value, uint64_t alignment) {
    // Works for powers of two: 100 with alignment 16 gives 115 with the low four bits cleared,
    // 112.
    return (value + alignment - 1) & ~(alignment - 1);
}

bool module_ok(const GuestModule& module, uint64_t index, uint64_t image_size) {
    // Ids must run 1, 2, 3 in record order, because lookups use id - 1 as the index. The address
    // is compared with the image size before the subtraction, which therefore cannot wrap.
    return module.tls_id == index + 1 && module.tls_filesz <= module.tls_memsz && module.tls_memsz <= 0x100000 &&
           std::has_single_bit(module.tls_align) && module.tls_align <= 4096 && module.tls_address <= image_size &&
           module.tls_filesz <= image_size - module.tls_address;
}

} // namespace

TlsBlockLayout tls_block_layout(const GuestModule& module, uint64_t index) {
    // For module 0 with 100 bytes at alignment 16, the static size is 112, the length 176 with the
    // control block, and the allocation 192. The same module at index 1 has length 112 and
    // allocation 128.
    TlsBlockLayout block{};
    block.static_size = round_up(module.tls_memsz, module.tls_align);
    block.alignment = module.tls_align > 64 ? module.tls_align : 64;
    block.length = block.static_size + (index == 0 ? TCB_BYTES : 0);
    if (block.length == 0) {
        // A module without TLS still gets a block of its own, so a null from the allocator can
        // only mean failure.
        block.length = 1;
    }
    // aligned_alloc expects a size that is a multiple of the alignment.
    block.allocation = round_up(block.length, block.alignment);
    return block;
}

void runtime_configure(uint8_t* base, uint64_t image_size, const GuestModule* records, uint64_t count,
                       uint64_t procparam_offset) {
    if (count < 1 || count > BOOT_MAX_MODULES || procparam_offset >= image_size) {
        stop("bad runtime metadata");
    }
    if (tls_configured) {
        stop("runtime already configured");
    }
    // Just the pointer is kept: the TLS templates are read from the image at each attach, so they
    // carry whatever relocations have been applied by then.
    source_image = base;
    layout_count = count;
    runtime_procparam = base + procparam_offset;
    std::memcpy(layout, records, count * sizeof(GuestModule));
    for (uint64_t i = 0; i < count; ++i) {
        if (!module_ok(layout[i], i, image_size)) {
            stop("bad TLS module metadata");
        }
    }
    uint64_t canary = 0;
    if (getrandom(&canary, sizeof(canary), 0) != ssize_t(sizeof(canary))) {
        stop("cannot generate stack canary");
    }
    // A zero lowest byte stops string overflows at the canary.
    runtime_canary = canary & ~uint64_t(0xFF);
    tls_configured = true;
}

void runtime_tls_attach() {
    if (host_tls != nullptr) {
        return;
    }
    if (!tls_configured) {
        stop("TLS is not configured");
    }
    auto* tls = static_cast<GuestTls*>(std::calloc(1, sizeof(GuestTls)));
    if (tls == nullptr) {
        stop("cannot allocate per-thread TLS state");
    }
    for (uint64_t i = 0; i < layout_count; ++i) {
        const GuestModule& module = layout[i];
        const TlsBlockLayout block = tls_block_layout(module, i);
        auto* memory = static_cast<uint8_t*>(std::aligned_alloc(block.alignment, block.allocation));
        if (memory == nullptr) {
            stop("cannot allocate per-module TLS block");
        }
        // Clears the part of the block past tls_filesz, which the template does not supply, and
        // for module 0 the control block words as well.
        std::memset(memory, 0, block.length);
        std::memcpy(memory, source_image + module.tls_address, module.tls_filesz);
        tls->allocations[i] = memory;
        tls->blocks[i] = memory;
        tls->dtv[2 + i] = reinterpret_cast<uint64_t>(memory);
        if (i == 0) {
            // Variant II: module 0's variables lie just below the thread pointer.
            tls->tcb = reinterpret_cast<uint64_t*>(memory + block.static_size);
        }
    }
    tls->dtv[0] = 1;
    tls->dtv[1] = layout_count;
    // Word 0 holds the block's own address, so guest code can read its thread pointer from offset
    // 0 of the segment.
    tls->tcb[TCB_WORD_SELF] = reinterpret_cast<uint64_t>(tls->tcb);
    tls->tcb[TCB_WORD_DTV] = reinterpret_cast<uint64_t>(tls->dtv);
    // A placeholder until runtime_set_thread_handle stores another handle in this word.
    tls->tcb[TCB_WORD_THREAD] = reinterpret_cast<uint64_t>(tls);
    tls->tcb[TCB_WORD_CANARY] = runtime_canary;
    host_tls = tls;
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(tls->tcb)) != 0) {
        stop("cannot set the guest GS base");
    }
}

void runtime_tls_detach() {
    GuestTls* tls = host_tls;
    if (!tls_configured || tls == nullptr) {
        return;
    }
    // Cleared so that a later attach on this thread builds new blocks instead of returning early.
    // Guest code must not run here before that, as GS still points into the freed memory.
    host_tls = nullptr;
    for (uint64_t i = 0; i < layout_count; ++i) {
        std::free(tls->allocations[i]);
    }
    std::free(tls);
}

void runtime_set_thread_handle(void* handle) {
    runtime_tls_attach();
    host_tls->tcb[TCB_WORD_THREAD] = reinterpret_cast<uint64_t>(handle);
}

int32_t* runtime_errno() {
    return &guest_errno;
}

void* guest_tls_get_addr(TlsIndex* index) {
    // Module ids start at 1. The offset must be below tls_memsz, so a module with no TLS is
    // refused at any offset.
    if (index == nullptr || index->module == 0 || index->module > layout_count ||
        index->offset >= layout[index->module - 1].tls_memsz) {
        stop("invalid dynamic TLS module or offset");
    }
    if (!tls_configured) {
        stop("TLS is not configured");
    }
    runtime_tls_attach();
    return host_tls->blocks[index->module - 1] + index->offset;
}

uint64_t runtime_tls_fault_count() {
    return 0;
}

uint64_t runtime_patch_tcb_accesses(uint8_t* code, uint64_t size) {
    // A byte scan, not a decoder: FS prefix, REX.W (R or not), ModRM mod 00 r/m 100, SIB 0x25 (an
    // absolute disp32 follows). The opcode is not looked at, so loads, stores and arithmetic on
    // such an operand are all rewritten.
    uint64_t count = 0;
    // The matched form is nine bytes: prefix, REX, opcode, ModRM, SIB and a four-byte
    // displacement. For example, 64 48 8B 04 25 28 00 00 00 gets 65 as its first byte and then
    // reads offset 0x28 of the control block, which is word 5, the canary. The code must still be
    // writable at this point.
    uint64_t i = 0;
    while (i + 9 <= size) {
        if (code[i] == 0x64 && (code[i + 1] == 0x48 || code[i + 1] == 0x4C) && (code[i + 3] & 0xC7) == 0x04 &&
            code[i + 4] == 0x25) {
            code[i] = 0x65;
            ++count;
            i += 9;
        } else {
            ++i;
        }
    }
    std::fprintf(stderr, "TCB_PATCH fs->gs instructions=%llu\n", (unsigned long long)count);
    return count;
}
