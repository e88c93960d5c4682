#include "threads/tls_fixture.h"

#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "guest_tls.h"

const TlsFixture& tls_fixture() {
    static TlsFixture* fixture = [] {
        auto* f = new TlsFixture{};
        // Module 0: 0x30 bytes of 16-byte aligned TLS, the first 0x10 from its template.
        std::memset(f->image + 0x1000, 0xA5, 0x10);
        f->modules[0] = {0, 0x4000, ~uint64_t(0), 0x1000, 0x10, 0x30, 16, 1};
        // Module 1: 0x200 bytes aligned to 256, a template of 4 bytes.
        const uint8_t pattern[4] = {1, 2, 3, 4};
        std::memcpy(f->image + 0x2000, pattern, sizeof(pattern));
        f->modules[1] = {0x2000, 0x1000, ~uint64_t(0), 0x2000, 4, 0x200, 256, 2};
        runtime_configure(f->image, sizeof(f->image), f->modules, 2, 0x3000);
        return f;
    }();
    return *fixture;
}

uint64_t gs_base() {
    unsigned long base = 0;
    syscall(SYS_arch_prctl, ARCH_GET_GS, &base);
    return base;
}
