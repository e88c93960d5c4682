/*
 * Builds the two views of guest memory and connects them to the runtime's protect callback and to
 * SIGSEGV. A protection change finds its mapping in `live`, is applied to the guest view and then
 * logged. A fault goes to the signal dispatch first, then to the recovery point set by Guarded,
 * and otherwise to the default action.
 */
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"
#include "tests/video_core/buffer_cache/guest_mapping.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace coherence_test {

std::mutex GuestMapping::live_mutex;
std::vector<GuestMapping*> GuestMapping::live;

namespace {

// Volatile: the stores around the guarded access must not be merged away.
thread_local sigjmp_buf* volatile t_recover = nullptr;

void OnSegv(int, siginfo_t* info, void* context) {
    auto* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
    if (dispatch->DispatchAccessViolation(context, info->si_addr)) {
        return;
    }
    if (t_recover != nullptr) {
        // Resumes in Guarded, whose sigsetjmp then returns 1 and makes the guarded access report
        // false.
        siglongjmp(*t_recover, 1);
    }
    // Returning repeats the access, which now faults with the default action and ends the process.
    signal(SIGSEGV, SIG_DFL);
}

void InstallHandler() {
    // A static initializer runs once per process, so later mappings leave the installed handler
    // alone.
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = OnSegv;
        // SA_NODEFER keeps SIGSEGV deliverable while the handler runs, so a fault raised inside it
        // can be handled too.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
        return true;
    }();
    (void)installed;
}

int ProtectCallback(u64 address, u64 size, u32 perms) {
    GuestMapping* world = nullptr;
    {
        std::scoped_lock lock{GuestMapping::live_mutex};
        for (GuestMapping* mapping : GuestMapping::live) {
            // The whole range must lie in one mapping; a range that crosses its end matches
            // nothing and the callback returns 0.
            if (address >= mapping->base && address + size <= mapping->base + mapping->size) {
                world = mapping;
            }
        }
    }
    if (world == nullptr) {
        return 0;
    }
    // Bit 0 grants reading and bit 1 writing: 1 gives PROT_READ, 3 gives both, 0 gives no access.
    const int prot = ((perms & 1) ? PROT_READ : 0) | ((perms & 2) ? PROT_WRITE : 0);
    if (mprotect(world->guest + (address - world->base), size, prot) != 0) {
        return 0;
    }
    std::scoped_lock lock{world->mutex};
    // Logged after mprotect succeeded, so failed changes never show up in TakeProtects.
    world->protects.push_back({address, size, perms});
    return 1;
}

} // namespace

GuestMapping::GuestMapping(VAddr base_, u64 size_) : base{base_}, size{size_} {
    // Nothing a test does can work without both views, and offsets from a failed one would point
    // nowhere: a view that cannot be made ends the test here.
    fd = memfd_create("guest", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // A throwing constructor gets no destructor call, so each failure path releases by hand.
        Release();
        throw std::runtime_error("no guest memory file");
    }
    void* view = mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_FIXED_NOREPLACE | MAP_NORESERVE, fd, 0);
    if (view != reinterpret_cast<void*>(base)) {
        if (view != MAP_FAILED) {
            munmap(view, size); // a kernel without MAP_FIXED_NOREPLACE places it elsewhere
        }
        Release();
        throw std::runtime_error(fmt::format("the guest range at {:#x} is taken", base));
    }
    guest = static_cast<u8*>(view);
    // Shares the file with the guest view, so bytes written through one appear in the other, while
    // mprotect on the guest view leaves this one writable.
    void* backing = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (backing == MAP_FAILED) {
        Release();
        throw std::runtime_error("no alias of the guest memory");
    }
    alias = static_cast<u8*>(backing);

    {
        // Registered before the callback is installed, so protect calls for this range can find
        // it.
        std::scoped_lock lock{live_mutex};
        live.push_back(this);
    }
    KelGpuCallbacks callbacks{};
    callbacks.struct_size = sizeof(KelGpuCallbacks);
    callbacks.protect = ProtectCallback;
    KelTest::HostMappings::Install(callbacks);
    KelTest::MapFromHost(base, size, alias);
    InstallHandler();
}

GuestMapping::~GuestMapping() {
    {
        std::scoped_lock lock{live_mutex};
        // Leaves the list before unmapping, so new protect calls no longer find this mapping.
        std::erase(live, this);
    }
    Release();
}

// Works on a half-built mapping: null views and a negative descriptor are skipped.
void GuestMapping::Release() {
    if (guest != nullptr) {
        munmap(guest, size);
    }
    if (alias != nullptr) {
        munmap(alias, size);
    }
    if (fd >= 0) {
        close(fd);
    }
}

std::vector<ProtectCall> GuestMapping::TakeProtects() {
    std::scoped_lock lock{mutex};
    return std::exchange(protects, {});
}

namespace {
// Runs `access` with a way back for a fault that no handler claims; false when one did not.
template <typename Access>
bool Guarded(Access&& access) {
    sigjmp_buf recover;
    // Kept so that a guarded access inside another one restores the outer recovery point.
    sigjmp_buf* volatile const previous = t_recover;
    if (sigsetjmp(recover, 1) != 0) {
        t_recover = previous;
        return false;
    }
    // Published only after sigsetjmp has filled the buffer, since the handler may jump to it at
    // once.
    t_recover = &recover;
    access();
    t_recover = previous;
    return true;
}
} // namespace

// True also when the store faulted and the dispatch resolved it, as the access is then repeated
// and completes.
bool GuardedStore(volatile u8* address, u8 value) {
    return Guarded([&] { *address = value; });
}

bool GuardedLoad(volatile const u8* address, u8& value) {
    return Guarded([&] { value = *address; });
}

} // namespace coherence_test
