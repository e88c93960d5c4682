#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>
#include <utility>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"
#include "tests/video_core/buffer_cache/guest_mapping.h"

namespace coherence_test {

GuestMapping* GuestMapping::current_mapping = nullptr;

namespace {

// Volatile: the stores around the guarded access must not be merged away.
thread_local sigjmp_buf* volatile t_recover = nullptr;

void OnSegv(int, siginfo_t* info, void* context) {
    auto* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
    if (dispatch->DispatchAccessViolation(context, info->si_addr)) {
        return;
    }
    if (t_recover != nullptr) {
        siglongjmp(*t_recover, 1);
    }
    signal(SIGSEGV, SIG_DFL);
}

void InstallHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = OnSegv;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
        return true;
    }();
    (void)installed;
}

int ProtectCallback(u64 address, u64 size, u32 perms) {
    GuestMapping* const world = GuestMapping::current_mapping;
    if (address < kGuestBase || address + size > kGuestBase + kGuestSize) {
        return 0;
    }
    const int prot = ((perms & 1) ? PROT_READ : 0) | ((perms & 2) ? PROT_WRITE : 0);
    if (mprotect(world->guest + (address - kGuestBase), size, prot) != 0) {
        return 0;
    }
    std::scoped_lock lock{world->mutex};
    world->protects.push_back({address, size, perms});
    return 1;
}

} // namespace

GuestMapping::GuestMapping() {
    fd = memfd_create("guest", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(kGuestSize)), 0);
    void* view = mmap(reinterpret_cast<void*>(kGuestBase), kGuestSize, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    EXPECT_EQ(view, reinterpret_cast<void*>(kGuestBase));
    guest = static_cast<u8*>(view);
    alias = static_cast<u8*>(mmap(nullptr, kGuestSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    EXPECT_NE(alias, MAP_FAILED);

    current_mapping = this;
    KelGpuCallbacks callbacks{};
    callbacks.struct_size = sizeof(KelGpuCallbacks);
    callbacks.protect = ProtectCallback;
    Core::SetHostCallbacks(callbacks);
    Core::MemoryManager::MapFromHost(kGuestBase, kGuestSize, alias);
    InstallHandler();
}

GuestMapping::~GuestMapping() {
    current_mapping = nullptr;
    munmap(guest, kGuestSize);
    munmap(alias, kGuestSize);
    close(fd);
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
    sigjmp_buf* volatile const previous = t_recover;
    if (sigsetjmp(recover, 1) != 0) {
        t_recover = previous;
        return false;
    }
    t_recover = &recover;
    access();
    t_recover = previous;
    return true;
}
} // namespace

bool GuardedStore(volatile u8* address, u8 value) {
    return Guarded([&] { *address = value; });
}

bool GuardedLoad(volatile const u8* address, u8& value) {
    return Guarded([&] { value = *address; });
}

} // namespace coherence_test
