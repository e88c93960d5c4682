/*
 * Runs a buffer cache inside a test, with the thread that runs SetUp playing the command
 * processor. Rasterizer calls for guest addresses go to the current cache through one global
 * pointer. Work the cache wants done on the command processor thread either runs in place or is
 * queued, and the queueing thread sleeps until the owner drains the queue. The owner therefore has
 * to keep calling Service or ServiceFor while other threads touch guest memory. The helpers at the
 * end record GPU writes into the cache's buffers and copy buffer contents back for comparison.
 */
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "core/fault_thread_state.h"

#include "fill_shader_spv.h"
#include "tests/video_core/buffer_cache/cache_fixture.h"

namespace {

VideoCore::BufferCache* g_cache = nullptr;

// One mutex guards the owner and the queue. The single condition variable signals both ways, new
// work to the owner and finished work to the posters, so each wait needs its own predicate.
struct CpState {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id owner;
    std::deque<std::pair<const std::function<void()>*, bool*>> posted;
} g_cp;

} // namespace

namespace VideoCore {

bool BufferCache::IsCpThread() const {
    return coherence_test::TestCp::IsOwner();
}

// A caller that already owns the cache, or is the owner thread, must run in place: queueing would
// leave it waiting for itself.
void BufferCache::RunOnCpThread(bool owns_cache, const std::function<void()>& func) {
    if (owns_cache || IsCpThread()) {
        func();
        return;
    }
    coherence_test::TestCp::Post(func);
}

} // namespace VideoCore

namespace Vulkan {

// The rasterizer's guest-memory side, forwarding to the test's cache.
Rasterizer::Rasterizer(const Device&, AmdGpu::Liverpool* liverpool_) : liverpool{liverpool_} {
}
Rasterizer::~Rasterizer() = default;
void Rasterizer::RegisterMemory(VAddr, u64) {
}
void Rasterizer::MapMemory(VAddr, u64) {
}
// The end is exclusive, so a range that stops exactly at the end of the guest area is mapped,
// while one byte more is not. An empty range is never mapped.
bool Rasterizer::IsMapped(VAddr address, u64 size) {
    return size != 0 && address >= coherence_test::kGuestBase &&
           address + size <= coherence_test::kGuestBase + coherence_test::kGuestSize;
}
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool locks_held) {
    if (!IsMapped(address, size)) {
        return false;
    }
    g_cache->InvalidateMemory(address, size, locks_held);
    return true;
}
bool Rasterizer::ReadMemory(VAddr address, u64 size, bool locks_held, u64 rip) {
    if (!IsMapped(address, size)) {
        return false;
    }
    g_cache->ReadMemory(address, size, false, locks_held, rip);
    return true;
}
bool Rasterizer::PrepareDrawPipeFault(bool) {
    return coherence_test::TestCp::IsOwner();
}

} // namespace Vulkan

namespace coherence_test {

void TestCp::SetOwner(std::thread::id id) {
    std::scoped_lock lock{g_cp.mutex};
    g_cp.owner = id;
}

namespace {
// The thread a fault was taken on, for the thread that serves it: the command processor's own
// faults are served as the command processor's.
[[gnu::tls_model("initial-exec")]] thread_local std::thread::id t_faulting_thread{};
// The variable exists for its initializer, which registers the callbacks during static
// initialization. The first stamps the calling thread's id into its own slot and returns the
// slot's address; the second exchanges that slot with the one of the thread it runs on, so a
// second exchange restores both.
[[maybe_unused]] const bool g_faulting_thread_registered = Core::FaultThreadState::Register(
    []() -> void* {
        t_faulting_thread = std::this_thread::get_id();
        return &t_faulting_thread;
    },
    [](void* other) { std::swap(t_faulting_thread, *static_cast<std::thread::id*>(other)); });
} // namespace

// A default id means no fault was recorded here, so the running thread answers for itself. A stamp
// left from an own fault equals that same id and changes nothing.
bool TestCp::IsOwner() {
    const std::thread::id self =
        t_faulting_thread != std::thread::id{} ? t_faulting_thread : std::this_thread::get_id();
    std::scoped_lock lock{g_cp.mutex};
    return g_cp.owner == self;
}

void TestCp::Post(const std::function<void()>& func) {
    bool done = false;
    std::unique_lock lock{g_cp.mutex};
    // The queue holds pointers to the caller's function and to this local flag. They stay valid
    // because Post does not return before the flag is set.
    g_cp.posted.emplace_back(&func, &done);
    g_cp.cv.notify_all();
    g_cp.cv.wait(lock, [&] { return done; });
}

void TestCp::Service() {
    std::unique_lock lock{g_cp.mutex};
    while (!g_cp.posted.empty()) {
        const auto [func, done] = g_cp.posted.front();
        g_cp.posted.pop_front();
        // The function runs unlocked because it may reach IsOwner, which takes this same
        // non-recursive mutex. Entries posted meanwhile are picked up by the loop.
        lock.unlock();
        (*func)();
        lock.lock();
        *done = true;
        g_cp.cv.notify_all();
    }
}

void TestCp::ServiceFor(int timeout_ms) {
    {
        // The lock's scope ends before Service, which locks the mutex again. After a timeout
        // Service finds an empty queue and returns.
        std::unique_lock lock{g_cp.mutex};
        g_cp.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [] { return !g_cp.posted.empty(); });
    }
    Service();
}

void CacheTest::SetUp() {
    SchedTest::SetUp();
    auto& tuning = Common::Perf::GetTuning();
    tuning.stream_dedup = true;
    tuning.stream_static = true;
    tuning.sync_memo = true;
    tuning.large_read_memo = true;
    tuning.region_summary = true;
    tuning.async_uploads = true;
    tuning.async_written_uploads = true;
    TestCp::SetOwner(std::this_thread::get_id());
    mapping = std::make_unique<GuestMapping>();
    scheduler = std::make_unique<Vulkan::Scheduler>(instance());
    runtime = std::make_unique<Vulkan::Runtime>(instance(), *scheduler);
    rasterizer = std::make_unique<Vulkan::Rasterizer>(Vulkan::Rasterizer::Device{}, nullptr);
    page_manager = std::make_unique<VideoCore::PageManager>(rasterizer.get());
    page_manager->OnGpuMap(kGuestBase, kGuestSize);
    std::optional<VideoCore::ArenaBacking> kind = ChosenArenaKind();
    const bool offered = !kind || VideoCore::DeviceOffers(instance(), *kind);
    // An empty choice counts as offered and is passed on as it is. For a refused kind the cache is
    // still built, with no kind given, and the test is skipped at the end.
    if (!offered) {
        kind.reset(); // the fixture stays whole for TearDown
    }
    cache = std::make_unique<VideoCore::BufferCache>(instance(), *scheduler, *runtime, nullptr,
                                                     nullptr, *page_manager, kind);
    g_cache = cache.get();
    // As the rasterizer does: binds queued for sparse arenas go out before each submission.
    scheduler->SetSubmitCallback(
        [this](Vulkan::SubmitInfo& info) { cache->SubmitPendingArenaBinds(info, true); });
    if (!offered) {
        GTEST_SKIP() << "the device offers no arenas of kind "
                     << VideoCore::ArenaBackingName(*ChosenArenaKind());
    }
}

struct CacheTest::ComputeFill {
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
    vk::UniqueDescriptorPool pool;
};

// Defaulted here rather than in the class because destroying the owned ComputeFill needs its
// complete type.
CacheTest::CacheTest() = default;
CacheTest::~CacheTest() = default;

void CacheTest::TearDown() {
    // A set-up that stopped early (no guest range) made no scheduler.
    if (scheduler) {
        // GPU work must end before the objects it uses go away. The submit callback reaches into
        // the cache, so it is cleared before the cache is destroyed.
        scheduler->Finish();
        scheduler->SetSubmitCallback({});
    }
    compute.reset();
    g_cache = nullptr;
    cache.reset();
    page_manager.reset();
    rasterizer.reset();
    runtime.reset();
    scheduler.reset();
    mapping.reset();
    TestCp::SetOwner({});
    auto& tuning = Common::Perf::GetTuning();
    tuning.stream_dedup = false;
    tuning.stream_static = false;
    tuning.sync_memo = false;
    tuning.large_read_memo = false;
    tuning.region_summary = false;
    tuning.async_uploads = false;
    tuning.async_written_uploads = false;
    SchedTest::TearDown();
}

// Finish completes the recorded copy, along with everything recorded before it. Invalidate then
// makes the bytes visible to the CPU where memory is not coherent, and the vector is filled before
// the temporary buffer dies.
std::vector<u8> CacheTest::Download(const VideoCore::Buffer* buffer, u64 offset, u64 size) {
    VideoCore::Buffer out{instance(), 0, size, VideoCore::MemoryType::HostCached};
    const vk::BufferCopy copy{offset, 0, size};
    runtime->CopyBuffer(buffer, &out, {&copy, 1});
    scheduler->Finish();
    out.Invalidate(0, size);
    return {out.Mapped(), out.Mapped() + size};
}

void CacheTest::GpuFill(VAddr address, u32 size, u32 value) {
    const auto [buffer, offset] = cache->ObtainBuffer(address, size, true);
    runtime->FillBuffer(buffer, offset, size, value);
}

} // namespace coherence_test

namespace coherence_test {

void CacheTest::ComputeWrite(VAddr address, u32 words) {
    const vk::Device dev = device();
    if (!compute) {
        compute = std::make_unique<ComputeFill>();
        const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                     vk::ShaderStageFlagBits::eCompute};
        compute->set_layout = dev.createDescriptorSetLayoutUnique({{}, binding}).value;
        const vk::DescriptorSetLayout set_layout = *compute->set_layout;
        compute->layout = dev.createPipelineLayoutUnique({{}, set_layout}).value;
        const vk::UniqueShaderModule module =
            dev.createShaderModuleUnique({{}, sizeof(kFillShaderSpv), kFillShaderSpv}).value;
        const vk::ComputePipelineCreateInfo info{
            {}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main"}, *compute->layout};
        compute->pipeline = std::move(dev.createComputePipelinesUnique({}, info).value[0]);
        // Sets are not freed one by one, so the pool covers 64 calls per test.
        const vk::DescriptorPoolSize size{vk::DescriptorType::eStorageBuffer, 64};
        compute->pool = dev.createDescriptorPoolUnique({{}, 64, size}).value;
    }
    const auto [buffer, offset] = cache->ObtainBuffer(address, words * 4, true);
    // Vulkan requires storage buffer descriptor offsets to be multiples of this alignment, so the
    // address has to be chosen accordingly.
    EXPECT_EQ(offset % instance().StorageMinAlignment(), 0u);
    const vk::DescriptorSetLayout set_layout = *compute->set_layout;
    // Each call takes a new set, as an earlier one may still be used by recorded work and must not
    // be updated.
    const vk::DescriptorSet set = dev.allocateDescriptorSets({*compute->pool, set_layout}).value[0];
    const vk::DescriptorBufferInfo range{buffer->Handle(), offset, words * 4u};
    dev.updateDescriptorSets(
        vk::WriteDescriptorSet{set, 0, 0, vk::DescriptorType::eStorageBuffer, {}, range}, {});
    // The write waits for earlier transfers of the range, and later ones for it.
    if (runtime->IsBufferAccessed(buffer, offset, words * 4u, true)) {
        runtime->FlushBarriers();
    }
    const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *compute->pipeline);
    cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *compute->layout, 0, set, {});
    // The division rounds down: 64 words bind 256 bytes and dispatch 8 groups.
    cmdbuf.dispatch(words / 8, 1, 1);
    runtime->AccessBuffer(buffer, offset, words * 4u, vk::PipelineStageFlagBits2::eComputeShader,
                          vk::AccessFlagBits2::eShaderWrite);
}

} // namespace coherence_test
