#pragma once
#include <cstdint>

// The stack canary word answered for __stack_chk_guard.
extern uint64_t runtime_canary;

// Address of the calling thread's guest errno word.
int32_t* runtime_errno();

struct TlsIndex {
    uint64_t module;
    uint64_t offset;
};

// Host side of __tls_get_addr.
void* guest_tls_get_addr(TlsIndex* index);
