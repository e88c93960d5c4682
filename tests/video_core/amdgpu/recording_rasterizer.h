#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

// What a test's rasterizer saw: one entry per call, with the register state it read.
struct RecordedCall {
    std::string op;
    bool indexed{};
    u64 a{};
    u64 b{};
    u64 c{};
    u64 d{};
    u64 e{};
    u64 f{};
    u64 g{};
    u32 num_indices{};
    u32 draw_initiator{};
    u32 index_base_hi_reg{};
    u32 index_base_lo_reg{};
    // The compute program of the queue the command processor was running.
    u32 cs_dim_x{};
    u32 cs_dim_y{};
    u32 cs_dim_z{};
    u32 cs_initiator{};
    u32 cs_user_data0{};
    s32 qid{-1};
    bool async_compute{};
    u32 asc_copy_vqid{};
    u32 ctx_reg{}; // the context register the test asked to watch
    // The first stage's memo key of the pre-walk record the command processor selected for the
    // call, or none.
    std::optional<u64> scout_key;
    // The command processor's sequence number of the pre-walked submission the call came in, 0
    // for none.
    u64 scout_seq{};
    AmdGpu::Liverpool::Ledger::Token token{};
    size_t following_words{};
    std::string text; // the name of a debug scope
};

// Test controls and the log of the recording rasterizer.
struct RecordingState {
    std::mutex mutex;
    std::vector<RecordedCall> calls;
    u32 watch_reg{0xA000};
    size_t draw_consume{0};
    bool accept_batch{false};
    bool defer_fences{false};
    // What a rasterizer built from now on records for host debug scopes.
    bool host_markers{false};
    OcclusionDumpResult occlusion{OcclusionDumpResult::Emulated};
    std::vector<Common::UniqueFunction<void>> deferred;
    std::vector<std::pair<u64, u64>> write_brackets;
    // Times a walk gave the thread up while waiting (the graphics ring drains the draw pipe, a
    // compute ring leaves async translation): a test sees a walk blocked without sleeping.
    std::atomic<u64> suspensions{0};
    // Fence values the rasterizer is still to write, by guest address.
    std::map<VAddr, u32> pending_labels;

    std::vector<RecordedCall> Calls(const std::string& op) {
        std::scoped_lock lock{mutex};
        std::vector<RecordedCall> out;
        for (const auto& call : calls) {
            if (call.op == op) {
                out.push_back(call);
            }
        }
        return out;
    }
};

RecordingState& Recording();

} // namespace Vulkan
