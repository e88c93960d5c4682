// Guest occlusion queries as runs of Vulkan occlusion queries, one per stretch of rendering.
#include "video_core/renderer_vulkan/vk_occlusion_queries.h"

#include <algorithm>

#include "common/assert.h"
#include "common/perf.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {
// A query still open after this many ends of frame is never going to be ended.
constexpr u32 MaxOpenFrames = 3;
} // namespace

OcclusionQueries::OcclusionQueries(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    const vk::QueryPoolCreateInfo info{{}, vk::QueryType::eOcclusion, NumQueries, {}};
    auto [result, created] = instance.GetDevice().createQueryPoolUnique(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create occlusion query pool: {}",
               vk::to_string(result));
    pool = std::move(created);
    if (instance.IsOcclusionQueryPreciseSupported()) {
        control_flags = vk::QueryControlFlagBits::ePrecise;
    }
    scheduler.SetRenderingObserver(this);
}

OcclusionQueries::~OcclusionQueries() {
    scheduler.SetRenderingObserver(nullptr);
}

void OcclusionQueries::OnBeginRendering(const CommandRecorder&) {
    if (!open.empty() && !active) {
        BeginSegment();
    }
}

void OcclusionQueries::OnEndRendering(const CommandRecorder& recorder) {
    if (active) {
        EndSegment(recorder);
    }
}

void OcclusionQueries::BeginSegment() {
    const u32 q = next_query;
    // A slot is reset on the host, which is only allowed once the GPU is done with it.
    const bool slot_busy = query_ticks[q] != 0 && !scheduler.IsFree(query_ticks[q]);
    if (segments.size() == MaxSegments || !instance.IsHostQueryResetSupported() || slot_busy) {
        for (OpenQuery& query : open) {
            query.incomplete = true;
        }
        Common::Perf::Add(Common::Perf::Counter::OcclusionDropped, 1);
        return;
    }
    next_query = (q + 1) % NumQueries;
    instance.GetDevice().resetQueryPool(*pool, q, 1);
    query_ticks[q] = scheduler.CurrentTick();
    segments.push_back(q);
    active = true;
    begun = false;
}

void OcclusionQueries::BeginQuery() {
    scheduler.Recorder().beginQuery(*pool, segments.back(), control_flags);
    begun = true;
}

void OcclusionQueries::EndSegment(const CommandRecorder& recorder) {
    if (begun) {
        recorder.endQuery(*pool, segments.back());
    } else {
        // Nothing was drawn in it: no query was begun, and zero samples need no pair.
        segments.pop_back();
    }
    active = false;
    begun = false;
}

void OcclusionQueries::Cut() {
    if (active) {
        EndSegment(scheduler.Recorder());
    }
}

void OcclusionQueries::Resume() {
    if (!open.empty() && !active && scheduler.IsRendering()) {
        BeginSegment();
    }
}

bool OcclusionQueries::Begin(VAddr address, u32 num_pairs) {
    // A begin repeated without an end restarts the query.
    const auto same = std::ranges::find(open, address, &OpenQuery::address);
    if (same != open.end()) {
        open.erase(same);
    }
    if (open.size() == MaxOpenQueries) {
        return false;
    }
    // The new query must not share the segment the others are in.
    Cut();
    open.push_back({address, std::clamp<u32>(num_pairs, 1, MaxCounterPairs),
                    static_cast<u32>(segments.size()), frame, false});
    Resume();
    return true;
}

bool OcclusionQueries::End(VAddr address, QueryList& out_queries) {
    const auto it = std::ranges::find(open, address, &OpenQuery::address);
    if (it == open.end()) {
        return false;
    }
    Cut();
    const OpenQuery query = *it;
    open.erase(it);
    const u32 recorded = static_cast<u32>(segments.size()) - query.first_segment;
    const bool counted = !query.incomplete && recorded <= query.max_segments;
    if (counted) {
        const u32 last = std::min<u32>(static_cast<u32>(segments.size()),
                                       query.first_segment + MaxCounterPairs);
        for (u32 i = query.first_segment; i < last; ++i) {
            out_queries.push_back(segments[i]);
        }
    }
    DropOldSegments();
    return counted;
}

void OcclusionQueries::DropOldSegments() {
    u32 k = static_cast<u32>(segments.size());
    for (const OpenQuery& query : open) {
        k = std::min(k, query.first_segment);
    }
    if (k == 0) {
        return;
    }
    // The active segment is always the last one and stays while it is being recorded.
    const u32 drop = active && k == segments.size() ? k - 1 : k;
    segments.erase(segments.begin(), segments.begin() + drop);
    for (OpenQuery& query : open) {
        query.first_segment -= drop;
    }
}

void OcclusionQueries::OnFrameEnd() {
    ++frame;
    const size_t before = open.size();
    const auto stale = std::remove_if(open.begin(), open.end(), [&](const OpenQuery& query) {
        return frame - query.frame >= MaxOpenFrames;
    });
    open.erase(stale, open.end());
    if (open.size() == before) {
        return;
    }
    if (!open.empty()) {
        DropOldSegments();
    } else {
        Cut();
        segments.clear();
    }
}

void OcclusionQueries::MarkUsed(const QueryList& queries) {
    const u64 tick = scheduler.CurrentTick();
    for (const u32 q : queries) {
        query_ticks[q] = tick;
    }
}

} // namespace Vulkan
