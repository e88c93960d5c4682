// The rasterizer's lifecycle, and the submissions, fences and unified-memory labels the command
// processor drives.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

#include <algorithm>
#include <chrono>

#include <sys/syscall.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/singleton.h"
#include "common/unified_stats.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

u64 SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// A deferred fence older than this is submitted even while the command processor stays busy.
constexpr u64 UnifiedFlushNs = 999'999;


} // namespace

Rasterizer::Impl::Impl(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_, Rasterizer& owner_,
                       std::function<std::string(std::span<const u32>)> module_check)
    : owner{owner_}, instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      active_scheduler{&scheduler_}, active_runtime{&runtime_}, liverpool{liverpool_} {
    if (liverpool != nullptr) {
        draw_regs = &liverpool->regs;
    }
    dynamic_support = DynamicStateSupport::Of(instance);
    // The buffer and texture caches keep references to the page manager, so it comes first.
    page_manager = std::make_unique<VideoCore::PageManager>(&owner);
    // The two caches refer to each other: the buffer cache comes first and learns of the texture
    // cache once that exists, before either is used.
    buffer_cache = std::make_unique<VideoCore::BufferCache>(instance, scheduler, runtime,
                                                            liverpool, nullptr, *page_manager);
    texture_cache = std::make_unique<VideoCore::TextureCache>(
        instance, scheduler, runtime, liverpool, buffer_cache.get(), *page_manager);
    buffer_cache->SetTextureCache(texture_cache.get());
    memory = Common::Singleton<Core::MemoryManager>::Instance();
    PipelineCache::Options options{};
    options.module_check = std::move(module_check);
    pipeline_cache = std::make_unique<PipelineCache>(
        instance, scheduler, buffer_cache->GetSparsePageShift(), std::move(options));
    occlusion = std::make_unique<OcclusionQueries>(instance, scheduler);
}

Rasterizer::Impl::~Impl() = default;

AmdGpu::ComputeProgram& Rasterizer::Impl::DrawCsRegs() const {
    return liverpool->GetCsRegs();
}

void Rasterizer::Impl::OnSchedulerSubmit(SubmitInfo& info) {
    runtime.FlushBarriers();
    if (!unified_ops.empty()) {
        scheduler.DeferPriorityOperationsAt(std::exchange(unified_ops, {}));
    }
    if (std::exchange(unified_barrier_pending, false)) {
        buffer_cache->UnifiedHostBarrier();
    }
    buffer_cache->SubmitPendingArenaBinds(info, true);
}

Rasterizer::Rasterizer(const Device& device, AmdGpu::Liverpool* liverpool_)
    : liverpool{liverpool_} {
    Scheduler& scheduler = *device.scheduler;
    impl = new Impl(*device.instance, scheduler, *device.runtime, liverpool, *this,
                    device.module_check);
    impl->liverpool_lifetime = liverpool->Lifetime();
    // The pre-walker reports every draw it reads ahead to the pipeline cache.
    impl->pipeline_cache->SetCommandProcessor(liverpool);
    liverpool->StartScout(*impl->pipeline_cache);
    // Mappings made before the rasterizer existed are replayed through the map entry point.
    impl->memory->SetRasterizer(this);
    scheduler.AllowThreadedRecording();
    scheduler.SetSubmitCallback([this](SubmitInfo& info) { impl->OnSchedulerSubmit(info); });
    // Published last: the command-processor thread may call in as soon as it sees it.
    liverpool->rasterizer = this;
}

Rasterizer::~Rasterizer() {
    // The presenter finished the scheduler before, which ran every deferred fence write already
    // handed to it; those still held here, never submitted, are dropped without running.
    impl->scheduler.SetSubmitCallback({});
    // The pre-walker calls into the pipeline cache, which goes with the rest; a command
    // processor destroyed first took its pre-walker with it.
    if (!impl->liverpool_lifetime.expired()) {
        liverpool->StopScout();
    }
    // Mappings announced later must not reach a rasterizer that is gone.
    if (impl->memory->GetRasterizer() == this) {
        impl->memory->SetRasterizer(nullptr);
    }
    delete impl;
}

Scheduler& Rasterizer::GetScheduler() {
    return impl->scheduler;
}
Runtime& Rasterizer::GetRuntime() {
    return impl->runtime;
}
VideoCore::BufferCache& Rasterizer::GetBufferCache() {
    return *impl->buffer_cache;
}
VideoCore::TextureCache& Rasterizer::GetTextureCache() {
    return *impl->texture_cache;
}
PipelineCache& Rasterizer::GetPipelineCache() {
    return *impl->pipeline_cache;
}
VideoCore::PageManager& Rasterizer::GetPageManager() {
    return *impl->page_manager;
}

void Rasterizer::RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                         VAddr address) {
    impl->texture_cache->RegisterVideoOutSurface(group, address);
}

bool Rasterizer::IsGpuCommandProcessorThreadId(u32 thread_id) const {
    return thread_id != 0 && thread_id == liverpool->gpu_tid.load();
}

std::thread::id Rasterizer::GetGpuCommandProcessorThread() const {
    return liverpool->gpu_id.load();
}

u32 Rasterizer::GetGpuCommandProcessorThreadId() const {
    return liverpool->gpu_tid.load();
}

void Rasterizer::OnSubmit() {
    ++bind_epoch;
    impl->occlusion->OnFrameEnd();
    kel::unified::MaybeReport();
    impl->buffer_cache->TickFrame();
    impl->texture_cache->ProcessDownloadImages();
    impl->texture_cache->RunGarbageCollector();
    impl->runtime.GetStagingPool().TickFrame();
}

u64 Rasterizer::Flush() {
    const u64 tick = impl->scheduler.CurrentTick();
    impl->scheduler.Flush();
    return tick;
}

void Rasterizer::Finish() {
    const u64 tick = impl->scheduler.CurrentTick();
    SubmitInfo info{};
    impl->scheduler.SubmitExecution(info);
    impl->scheduler.Wait(tick);
}

void Rasterizer::OnFence() {
    impl->texture_cache->ProcessDownloadImages();
    impl->buffer_cache->PrefetchReadbacks();
}

void Rasterizer::RetireReadbacks() {
    impl->buffer_cache->RetireReadbacks();
}

bool Rasterizer::DeferUnifiedFence(VAddr address, u32 num_bytes, std::optional<u32> value,
                                   bool interrupt, Common::UniqueFunction<void> write) {
    const VideoCore::BufferCache& cache = *impl->buffer_cache;
    if (!kel::unified::enabled || !cache.IsUnified(kel::unified::RangeBase(), 4)) {
        return false;
    }
    if (num_bytes != 0 && !cache.IsUnified(address, num_bytes)) {
        kel::unified::Add(kel::unified::Stat::FencesOutside, 1);
        return false;
    }
    impl->unified_barrier_pending = true;
    Scheduler& scheduler = impl->scheduler;
    const u64 tick = scheduler.CurrentTick();
    impl->unified_ops.emplace_back(tick, std::move(write));
    if (num_bytes != 0 && value) {
        auto& labels = impl->unified_labels;
        std::erase_if(labels, [&](const UnifiedLabel& label) {
            return label.address == address || scheduler.IsFree(label.tick);
        });
        if (labels.size() < Impl::MaxUnifiedLabels) {
            labels.push_back({address, *value, tick, false});
        }
    }
    const u64 now = SteadyNs();
    if (interrupt || now - unified_last_flush_ns > UnifiedFlushNs) {
        unified_last_flush_ns = now;
        Flush();
        kel::unified::Add(kel::unified::Stat::FencesFlushed, 1);
    } else if (unified_unsubmitted_tick != tick) {
        unified_unsubmitted_tick = tick;
        unified_unsubmitted_ns = now;
    }
    kel::unified::Add(kel::unified::Stat::FencesDeferred, 1);
    return true;
}

void Rasterizer::FlushUnifiedFences(bool idle) {
    if (unified_unsubmitted_tick == 0) {
        return;
    }
    Scheduler& scheduler = impl->scheduler;
    if (unified_unsubmitted_tick != scheduler.CurrentTick()) {
        unified_unsubmitted_tick = 0;
        return;
    }
    const u64 now = SteadyNs();
    if (!idle && now - unified_unsubmitted_ns <= UnifiedFlushNs) {
        return;
    }
    unified_last_flush_ns = now;
    unified_unsubmitted_tick = 0;
    SubmitInfo info{};
    scheduler.SubmitExecution(info);
    kel::unified::Add(kel::unified::Stat::FencesFlushed, 1);
}

bool Rasterizer::PendingUnifiedLabel(VAddr address, u32& value) {
    const auto& labels = impl->unified_labels;
    const auto it = std::find_if(labels.rbegin(), labels.rend(),
                                 [&](const UnifiedLabel& label) { return label.address == address; });
    if (it == labels.rend() || impl->scheduler.IsFree(it->tick)) {
        return false;
    }
    value = it->value;
    return true;
}

void Rasterizer::SyncUnifiedRead(VAddr address, u64 size) {
    if (kel::unified::enabled) {
        impl->buffer_cache->SyncUnifiedRead(address, size);
    }
}

void Rasterizer::SetAsyncCompute(bool async) {
    async_compute_translation = async;
}

} // namespace Vulkan
