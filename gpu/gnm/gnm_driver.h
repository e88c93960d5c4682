#pragma once

#include <atomic>
#include <memory>

#include "common/types.h"

namespace AmdGpu {
class Liverpool;
}

namespace Libraries::GnmDriver {

constexpr s32 ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT = static_cast<s32>(0x80D11000);
constexpr s32 ORBIS_GNM_ERROR_SUBMISSION_NOT_ENOUGH_RESOURCES = static_cast<s32>(0x80D11081);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_PIPE_ID = static_cast<s32>(0x80D17000);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID = static_cast<s32>(0x80D17001);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE = static_cast<s32>(0x80D17002);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR = static_cast<s32>(0x80D17003);
constexpr s32 ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR = static_cast<s32>(0x80D17004);
constexpr s32 ORBIS_GNM_ERROR_UNSUPPORTED = static_cast<s32>(0x8EEE00FF);

// Driver state, one per process.
extern s32 sdk_version;
extern u64 frames_submitted;
extern std::unique_ptr<AmdGpu::Liverpool> liverpool;

s32 sceGnmSubmitCommandBuffers(u32 count, const u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                               const u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count, const u32* dcb_gpu_addrs[],
                                          u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                          u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                      u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 workload, u32 count, u32* dcb_gpu_addrs[],
                                                 u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                                 u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitDone();
s32 sceGnmAreSubmitsAllowed();
s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, uintptr_t ring_base_addr, u32 ring_size_dw,
                          u32* read_ptr_addr);
s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, uintptr_t ring_base_addr,
                                      u32 ring_size_dw, u32* read_ptr_addr, u32 pipe_priority);
// Hands the ring words written since the last doorbell (up to `next_offs_dw`, 0 when the game
// wrapped exactly to the start) to the command processor.
void sceGnmDingDong(u32 gnm_vqid, u32 next_offs_dw);
void sceGnmDingDongForWorkload(u32 gnm_vqid, u32 next_offs_dw, u64 workload);
// Closes the ring to new segments, waits for the admitted ones and frees its virtual id.
s32 sceGnmUnmapComputeQueue(u32 gnm_vqid);

// Opens the frame gate; runs on the thread that signals GPU idle. On the command processor's
// thread the gate stays closed while that processor still holds unfinished submissions.
void ResetSubmissionLock();

// Clears the per-process submission state; for a fresh command processor.
void ResetSubmissionState();

} // namespace Libraries::GnmDriver

namespace Vulkan {
class Presenter;
}

namespace Libraries::GnmDriver {
extern std::unique_ptr<Vulkan::Presenter> presenter;
} // namespace Libraries::GnmDriver
