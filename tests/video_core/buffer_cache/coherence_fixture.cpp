#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "common/singleton.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"
#include "tests/video_core/buffer_cache/coherence_fixture.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

// The rasterizer's guest-memory side as the page manager sees it, over the
// test's world.
Rasterizer::Rasterizer(AmdGpu::Liverpool* liverpool_) : liverpool{liverpool_} {
}
Rasterizer::~Rasterizer() = default;
void Rasterizer::RegisterMemory(VAddr, u64) {
}
void Rasterizer::MapMemory(VAddr, u64) {
}
bool Rasterizer::IsMapped(VAddr address, u64 size) {
    return coherence_test::World::current->IsMapped(address, size);
}
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool) {
    return coherence_test::World::current->InvalidateMemory(address, size);
}
bool Rasterizer::ReadMemory(VAddr address, u64 size, bool, u64) {
    return coherence_test::World::current->ReadMemory(address, size);
}
bool Rasterizer::PrepareDrawPipeFault(bool) {
    return false;
}

} // namespace Vulkan

namespace coherence_test {

World* World::current = nullptr;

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
    World* const world = World::current;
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

World::World() : gpu_copy(kGuestSize) {
    fd = memfd_create("guest", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(kGuestSize)), 0);
    void* view = mmap(reinterpret_cast<void*>(kGuestBase), kGuestSize, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    EXPECT_EQ(view, reinterpret_cast<void*>(kGuestBase));
    guest = static_cast<u8*>(view);
    alias = static_cast<u8*>(mmap(nullptr, kGuestSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    EXPECT_NE(alias, MAP_FAILED);

    current = this;
    KelGpuCallbacks callbacks{};
    callbacks.struct_size = sizeof(KelGpuCallbacks);
    callbacks.protect = ProtectCallback;
    Core::SetHostCallbacks(callbacks);
    Core::MemoryManager::MapFromHost(kGuestBase, kGuestSize, alias);
    InstallHandler();

    rasterizer = std::make_unique<Vulkan::Rasterizer>(nullptr);
    page_manager = std::make_unique<VideoCore::PageManager>(rasterizer.get());
    page_manager->OnGpuMap(kGuestBase, kGuestSize);
    tracker = std::make_unique<VideoCore::MemoryTracker>(*page_manager);
}

World::~World() {
    tracker.reset();
    page_manager.reset();
    rasterizer.reset();
    current = nullptr;
    munmap(guest, kGuestSize);
    munmap(alias, kGuestSize);
    close(fd);
}

std::vector<ProtectCall> World::TakeProtects() {
    std::scoped_lock lock{mutex};
    return std::exchange(protects, {});
}

bool World::IsMapped(VAddr address, u64 size) const {
    return size != 0 && address >= mapped_begin && address + size <= mapped_end &&
           address + size > address;
}

std::vector<MemoryCall> World::Upload(VAddr address, u64 size, bool written) {
    std::scoped_lock lock{model_mutex};
    std::vector<MemoryCall> runs;
    tracker->ForEachUploadRange(address, size, written, [&](VAddr run, u64 length) {
        runs.push_back({run, length});
    });
    for (const MemoryCall& run : runs) {
        if (run.address >= kGuestBase && run.address + run.size <= kGuestBase + kGuestSize) {
            std::memcpy(gpu_copy.data() + (run.address - kGuestBase),
                        alias + (run.address - kGuestBase), run.size);
        }
    }
    return runs;
}

void World::GpuWrite(VAddr address, u64 size, u8 value) {
    std::scoped_lock lock{model_mutex};
    Upload(address, size, true);
    std::memset(gpu_copy.data() + (address - kGuestBase), value, size);
}

void World::ReadBack(VAddr address, u64 size, bool write) {
    std::scoped_lock lock{model_mutex};
    std::vector<MemoryCall> runs;
    tracker->ForEachDownloadRange(address, size, [&](VAddr run, u64 length) {
        runs.push_back({run, length});
    });
    for (const MemoryCall& run : runs) {
        std::memcpy(alias + (run.address - kGuestBase),
                    gpu_copy.data() + (run.address - kGuestBase), run.size);
        tracker->UnmarkRegionAsGpuModified(run.address, run.size, write);
        if (write) {
            tracker->MarkRegionAsCpuModified(run.address, run.size);
        }
    }
}

bool World::InvalidateMemory(VAddr address, u64 size) {
    {
        std::scoped_lock lock{mutex};
        invalidations.push_back({address, size});
    }
    if (!IsMapped(address, size)) {
        return false;
    }
    tracker->InvalidateRegion(address, size, size <= 8, false,
                              [&] { ReadBack(address, size, true); });
    return true;
}

bool World::ReadMemory(VAddr address, u64 size) {
    {
        std::scoped_lock lock{mutex};
        readbacks.push_back({address, size});
    }
    if (!IsMapped(address, size)) {
        return false;
    }
    ReadBack(address, size, false);
    return true;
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

void CoherenceTest::SetUp() {
    world = std::make_unique<World>();
    world->TakeProtects();
}

void CoherenceTest::TearDown() {
    world.reset();
}

} // namespace coherence_test
