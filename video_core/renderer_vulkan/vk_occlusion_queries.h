#pragma once

#include <array>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_render_state.h"

namespace Vulkan {

class CommandRecorder;
class Instance;
class Scheduler;

// The guest's pixel-counter queries measured with Vulkan occlusion queries. A Vulkan query may not
// span a rendering pass, so a guest query is a run of segments, one per stretch of rendering while
// it is open; each segment's count later goes into its own counter pair of the guest's block, and
// the guest's sum over the pairs is the total.
class OcclusionQueries final : public RenderingObserver {
public:
    static constexpr u32 NumQueries = 4096;
    static constexpr u32 MaxSegments = 256;
    static constexpr u32 MaxOpenQueries = 16;
    static constexpr u32 MaxCounterPairs = 16;

    using QueryList = boost::container::static_vector<u32, MaxCounterPairs>;

    // Registers itself as the scheduler's rendering observer for its lifetime.
    OcclusionQueries(const Instance& instance, Scheduler& scheduler);
    ~OcclusionQueries() override;

    OcclusionQueries(const OcclusionQueries&) = delete;
    OcclusionQueries& operator=(const OcclusionQueries&) = delete;

    void OnBeginRendering(const CommandRecorder& recorder) override;
    void OnEndRendering(const CommandRecorder& recorder) override;

    // Opens a guest query on the result block; false when 16 are already open.
    bool Begin(VAddr address, u32 num_pairs);
    // Closes the guest query; true with the query slots of its segments when every segment of it
    // was recorded and they fit its counter pairs.
    bool End(VAddr address, QueryList& out_queries);
    // An end of guest frame: queries open for three frames are given up.
    void OnFrameEnd();
    // The slots' results are read by work of the current tick: none is reset before it ran.
    void MarkUsed(const QueryList& queries);
    // Starts a segment when a query is open and a rendering pass is, but no segment.
    void Resume();
    // Called before each draw is recorded, after its pipeline bind. A segment's query begins at
    // the first draw of its pass: begun before any pipeline was bound in a command buffer, the
    // software driver's query begin reads graphics state that is not there yet. Every draw asks:
    // the test is in line, the begin behind a call.
    void BeforeDraw() {
        if (active && !begun) [[unlikely]] {
            BeginQuery();
        }
    }

    bool AnyOpen() const {
        return !open.empty();
    }
    u32 NumOpen() const {
        return static_cast<u32>(open.size());
    }
    vk::QueryPool Pool() const {
        return *pool;
    }

private:
    struct OpenQuery {
        VAddr address;
        u32 max_segments;
        u32 first_segment;
        u32 frame;
        bool incomplete;
    };

    void BeginSegment();
    // The begin of the open segment's query, at its first draw.
    void BeginQuery();
    void EndSegment(const CommandRecorder& recorder);
    void Cut();
    void DropOldSegments();

    const Instance& instance;
    Scheduler& scheduler;
    vk::UniqueQueryPool pool;
    vk::QueryControlFlags control_flags{};
    std::array<u64, NumQueries> query_ticks{};
    u32 next_query{};
    bool active{};
    // The active segment's query was begun (at the first draw of its pass).
    bool begun{};
    u32 frame{};
    boost::container::static_vector<OpenQuery, MaxOpenQueries> open;
    boost::container::static_vector<u32, MaxSegments> segments;
};

} // namespace Vulkan
