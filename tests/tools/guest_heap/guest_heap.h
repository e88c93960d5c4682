#pragma once

#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/singleton.h"
#include "common/types.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"
#include "kel_gpu.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace KelTest {

// One memfd of `size` bytes mapped twice: the guest view at `at` (null when the range is taken)
// and an always writable backing alias.
inline std::pair<u8*, u8*> MapGuestFile(u64 at, u64 size) {
    const int fd = memfd_create("guest", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("no guest memory file");
    }
    void* view = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_FIXED_NOREPLACE | MAP_NORESERVE, fd, 0);
    void* backing = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    close(fd);
    if (backing == MAP_FAILED) {
        throw std::runtime_error("no guest memory backing");
    }
    if (view == MAP_FAILED) {
        munmap(backing, size);
        return {nullptr, nullptr};
    }
    return {static_cast<u8*>(view), static_cast<u8*>(backing)};
}

// Guest memory below 4 GiB as the runtime maps it: a memfd seen twice, as the guest view whose
// protection the page manager changes through the protect callback (mprotect here) and as the
// always writable backing the library writes through. A real SIGSEGV handler hands faults to the
// signal dispatch. Announced once per process (the memory manager never forgets a mapping) and
// carved into zeroed blocks.
class GuestHeap {
public:
    static constexpr u64 Size = 16ULL << 20;

    static GuestHeap& Get() {
        static GuestHeap heap;
        return heap;
    }
    u8* base() const {
        return guest;
    }
    // A zeroed block of whole 4 KiB pages, as guest allocations come; blocks are reused by the
    // next test.
    u8* Block(u64 bytes) {
        const u64 size = (bytes + 4095) / 4096 * 4096;
        if (used + size > Size) {
            throw std::runtime_error("guest heap exhausted");
        }
        u8* block = guest + used;
        used += size;
        std::memset(block, 0, size);
        return block;
    }
    // Lifts what an earlier test's page manager left protected, for a new rasterizer.
    void Reset() {
        used = 0;
        mprotect(guest, Size, PROT_READ | PROT_WRITE);
    }
    // Announces the mapping to whatever rasterizer exists now.
    void Announce() {
        KelTest::MapFromHost(reinterpret_cast<u64>(guest), Size, alias);
    }

private:
    GuestHeap() {
        for (u64 hint = 0x40000000; guest == nullptr && hint < 0xF0000000; hint += Size) {
            std::tie(guest, alias) = MapGuestFile(hint, Size);
        }
        if (guest == nullptr) {
            throw std::runtime_error("no guest memory below 4 GiB");
        }
        KelGpuCallbacks callbacks{};
        callbacks.struct_size = sizeof(KelGpuCallbacks);
        callbacks.protect = Protect;
        KelTest::HostMappings::Install(callbacks);
        struct sigaction action {};
        action.sa_sigaction = OnSegv;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
    }

    static int Protect(u64 address, u64 size, u32 permissions) {
        const u8* guest = Get().guest;
        if (address < reinterpret_cast<u64>(guest) ||
            address + size > reinterpret_cast<u64>(guest) + Size) {
            return 0;
        }
        const int prot = ((permissions & 1) ? PROT_READ : 0) | ((permissions & 2) ? PROT_WRITE : 0);
        return mprotect(reinterpret_cast<void*>(address), size, prot) == 0 ? 1 : 0;
    }
    static void OnSegv(int, siginfo_t* info, void* context) {
        if (!Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(
                context, info->si_addr)) {
            signal(SIGSEGV, SIG_DFL);
        }
    }

    u8* guest{};
    u8* alias{};
    u64 used{};
};

} // namespace KelTest
