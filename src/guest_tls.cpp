#include "guest_tls.h"

#include "runtime.h"

// Guest TLS (per-thread control blocks, module TLS blocks, the canary value) is configured by the
// TLS set-up; until that exists the canary stays 0 and no module TLS can be reached.
uint64_t runtime_canary;

namespace {
thread_local int32_t guest_errno;
}

int32_t* runtime_errno() {
    return &guest_errno;
}

void* guest_tls_get_addr(TlsIndex*) {
    stop("TLS is not configured");
}
