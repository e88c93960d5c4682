#pragma once
// One guest TLS configuration per test process: two modules whose templates live in a host buffer
// standing in for the guest image.
#include <cstdint>

#include "boot_image.h"

struct TlsFixture {
    alignas(4096) uint8_t image[0x4000];
    GuestModule modules[2];
};

// Configures guest TLS on first use and answers the layout it used.
const TlsFixture& tls_fixture();

// The calling thread's GS base.
uint64_t gs_base();
