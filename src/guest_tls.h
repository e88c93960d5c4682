#pragma once
#include <cstdint>

#include "boot_image.h"

// The game reaches its TLS and stack-protector word through FS; the host's libc owns FS, so every
// thread that runs game code gets a guest thread control block behind GS, and the game's absolute
// FS-relative accesses are rewritten to GS.

// The stack canary word answered for __stack_chk_guard: random, lowest byte 0.
extern uint64_t runtime_canary;

// Once, before any thread is attached: the module TLS templates (records copied), the process
// parameter block and the canary.
void runtime_configure(uint8_t* base, uint64_t image_size, const GuestModule* records, uint64_t count,
                       uint64_t procparam_offset);

// Gives the calling thread its guest TLS and points its GS base at it; no effect when attached.
void runtime_tls_attach();
// Frees the calling thread's guest TLS; its GS base is left as it is.
void runtime_tls_detach();
// Stores the game-visible thread handle in word 2 of the calling thread's control block.
void runtime_set_thread_handle(void* handle);

// Address of the calling thread's guest errno word.
int32_t* runtime_errno();

struct TlsIndex {
    uint64_t module;
    uint64_t offset;
};

// Host side of __tls_get_addr.
void* guest_tls_get_addr(TlsIndex* index);

// Thread-pointer reads are rewritten, never emulated: always 0.
uint64_t runtime_tls_fault_count();

// Rewrites the absolute FS-relative 64-bit accesses in [code, code + size) to GS; answers the count.
uint64_t runtime_patch_tcb_accesses(uint8_t* code, uint64_t size);

// Placement of one module's TLS block for a thread.
struct TlsBlockLayout {
    uint64_t static_size; // tls_memsz rounded up to tls_align; module 0's control block follows it
    uint64_t alignment;   // at least 64
    uint64_t length;      // bytes zeroed: the static size, plus the control block for module 0
    uint64_t allocation;  // length rounded up to the alignment
};
TlsBlockLayout tls_block_layout(const GuestModule& module, uint64_t index);

// Words of the guest thread control block.
constexpr uint64_t TCB_BYTES = 64;
constexpr uint64_t TCB_WORD_SELF = 0;
constexpr uint64_t TCB_WORD_DTV = 1;
constexpr uint64_t TCB_WORD_THREAD = 2;
constexpr uint64_t TCB_WORD_CANARY = 5;
