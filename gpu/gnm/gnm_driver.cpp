#include "gpu/gnm/gnm_driver.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/videoout/video_out.h"
#include "core/memory.h"
#include "gpu/gnm/init_sequences.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/native_pass_entries.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace Vulkan {
std::atomic<u64> g_kel_frame{0};
}

namespace Libraries::GnmDriver {

s32 sdk_version = 0;
u64 frames_submitted = 0;
std::unique_ptr<AmdGpu::Liverpool> liverpool;
std::unique_ptr<Vulkan::Presenter> presenter;

namespace {

using PayloadType = AmdGpu::PM4CmdNop::PayloadType;

constexpr u32 MaxBufferBytes = 0x3FFFFC; // (2^20 - 1) dwords
// The most command buffers one submission call may hand over. The count comes from the game and
// sizes the arrays read below; a count beyond any real submission is refused before they are.
constexpr u32 MaxSubmitBuffers = 1024;
constexpr u32 PrepareFlipDwords = 64;
constexpr u32 PrepareFlipHeader = 0xC03E1000;
constexpr s32 VideoOutFlipQueueFull = static_cast<s32>(0x80290012);

std::mutex m_submit_lock;

// The GPU-idle wait. Never destroyed: the command-processor thread broadcasts on it from the
// GPU-idle interrupt while the process runs its exit-time destructors.
struct IdleWait {
    std::mutex mutex;
    std::condition_variable cv;
};
IdleWait& Idle() {
    static auto* const idle = new IdleWait;
    return *idle;
}
// Written under m_submit_lock by the end of a frame and under the idle wait's mutex by the GPU-idle
// handler, and read without a lock by the game: it is atomic for that reason.
std::atomic<u32> submission_lock{0};
bool send_init_packet = true;
// Per virtual compute queue 1 to 56: the ring offset, in dwords, handed to the command processor.
std::array<u32, AmdGpu::Liverpool::NumComputeRings> asc_next_offs_dw{};

// Waits until the gate is open. The gate's lock is handed back held, so that a caller that may
// close the gate decides under the same hold as the idle handler's opening.
std::unique_lock<std::mutex> WaitGpuIdle() {
    IdleWait& idle = Idle();
    std::unique_lock lock{idle.mutex};
    idle.cv.wait(lock, [] { return submission_lock.load() == 0; });
    return lock;
}

// Whether [address, address + bytes) is guest memory; an empty range always is.
bool InGuest(const void* address, u64 bytes) {
    return bytes == 0 || Core::HostBacking(reinterpret_cast<VAddr>(address), bytes) != nullptr;
}

// The command buffers of a submission come from the game: each range is checked against the
// guest memory the command processor reads, before anything reads or patches it. (The address
// and size arrays are the calling thread's own data, often on its stack, which the command
// processor never reads.)
s32 ValidateBuffers(u32 count, const u32* const* dcb_addrs, const u32* dcb_sizes,
                    const u32* const* ccb_addrs, const u32* ccb_sizes) {
    if (count > MaxSubmitBuffers) {
        LOG_ERROR(Lib_GnmDriver, "Submitting {} command buffers; at most {} are accepted", count,
                  MaxSubmitBuffers);
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    for (u32 i = 0; i < count; ++i) {
        if (dcb_sizes[i] == 0) {
            LOG_ERROR(Lib_GnmDriver, "Submitting a null DCB {}", i);
            return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
        }
        if (dcb_sizes[i] > MaxBufferBytes) {
            LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_sizes[i]);
            return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
        }
        if (ccb_sizes != nullptr && ccb_sizes[i] > MaxBufferBytes) {
            LOG_ERROR(Lib_GnmDriver, "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      ccb_sizes[i]);
            return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
        }
    }
    // Only the whole dwords are handed over, so only they have to be there.
    for (u32 i = 0; i < count; ++i) {
        if (!InGuest(dcb_addrs[i], dcb_sizes[i] / 4 * 4)) {
            LOG_ERROR(Lib_GnmDriver, "DCB {} at {} of {} bytes is outside guest memory", i,
                      fmt::ptr(dcb_addrs[i]), dcb_sizes[i]);
            return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
        }
        const u32 ccb_bytes = ccb_sizes != nullptr ? ccb_sizes[i] / 4 * 4 : 0;
        if (ccb_addrs != nullptr && ccb_addrs[i] != nullptr && !InGuest(ccb_addrs[i], ccb_bytes)) {
            LOG_ERROR(Lib_GnmDriver, "CCB {} at {} of {} bytes is outside guest memory", i,
                      fmt::ptr(ccb_addrs[i]), ccb_bytes);
            return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
        }
    }
    return 0;
}

// Caller holds m_submit_lock.
void PerformSubmit(u32 count, const u32* const* dcb_addrs, const u32* dcb_sizes,
                   const u32* const* ccb_addrs, const u32* ccb_sizes) {
    kel::native_passes::BeforeSubmit(count, dcb_addrs, dcb_sizes);
    if (send_init_packet) {
        liverpool->SubmitGfx(InitSequenceFor(static_cast<u32>(sdk_version)), {});
        send_init_packet = false;
    }
    for (u32 i = 0; i < count; ++i) {
        const std::span<const u32> dcb{dcb_addrs[i], dcb_sizes[i] / 4};
        std::span<const u32> ccb;
        if (ccb_addrs != nullptr && ccb_addrs[i] != nullptr) {
            ccb = {ccb_addrs[i], ccb_sizes != nullptr ? ccb_sizes[i] / 4 : 0u};
        }
        liverpool->SubmitGfx(dcb, ccb);
    }
}

// Asks for the flip and rewrites the game's prepare-flip packet into a label write, the
// patched-flip marker and the optional label write or end-of-pipe event. Caller holds
// m_submit_lock and has checked that the buffer holds the packet and is guest memory. The packet
// is the game's: one that is not a prepare-flip packet, or asks for no buffer, is refused with
// the buffer untouched.
s32 PatchFlipRequest(u32* cmdbuf, u32 size_dw, u32 vo_handle, u32 buf_idx, u32 flip_mode,
                     s64 flip_arg) {
    u32* const packet = cmdbuf + size_dw - PrepareFlipDwords;
    if (packet[0] != PrepareFlipHeader) {
        LOG_ERROR(Lib_GnmDriver, "Can't find `prepareFlip` packet");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    std::array<u32, 7> in{};
    std::memcpy(in.data(), packet, sizeof(in));
    const u32 marker = in[1];
    if (marker == PayloadType::PrepareFlipLabel && (in[2] & 3) != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid flip packet");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (buf_idx == 0xFFFFFFFF) {
        LOG_ERROR(Lib_GnmDriver, "Invalid VO buffer index");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    // The labels are found before the flip is asked for, so that a flip is never left queued
    // behind a packet that was not rewritten.
    uintptr_t labels = 0;
    if (const s32 found =
            VideoOut::sceVideoOutGetBufferLabelAddress(static_cast<s32>(vo_handle), &labels);
        found != 16) {
        LOG_ERROR(Lib_GnmDriver, "Flip request failed");
        return found < 0 ? found : ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }

    const s32 rc = VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(vo_handle), buf_idx,
                                                      flip_mode, flip_arg, nullptr);
    if (rc != 0) {
        if (rc == VideoOutFlipQueueFull) {
            LOG_ERROR(Lib_GnmDriver, "Flip queue is full");
            return ORBIS_GNM_ERROR_SUBMISSION_NOT_ENOUGH_RESOURCES;
        }
        LOG_ERROR(Lib_GnmDriver, "Flip request failed");
        return rc;
    }
    const u64 label = (labels + u64{buf_idx} * 8) & ~u64{3};
    packet[0] = 0xC0033700;
    packet[1] = 0x00000500;
    packet[2] = static_cast<u32>(label);
    packet[3] = static_cast<u32>(label >> 32);
    packet[4] = 1;

    const u32 eop_control = (in[5] & 0x3F) + 0x500 + ((in[6] & 0x3F) << 12);
    switch (marker) {
    case PayloadType::PrepareFlipLabel:
        packet[5] = 0xC0341000;
        packet[6] = PayloadType::PatchedFlip;
        packet[59] = 0xC0033700;
        packet[60] = 0x00000500;
        packet[61] = in[2] & ~3u;
        packet[62] = in[3];
        packet[63] = in[4];
        break;
    case PayloadType::PrepareFlipInterruptLabel:
        packet[5] = 0xC0331000;
        packet[6] = PayloadType::PatchedFlip;
        packet[58] = 0xC0044700;
        packet[59] = eop_control;
        packet[60] = in[2] & ~3u;
        packet[61] = (in[3] & 0xFFFF) | 0x22000000;
        packet[62] = in[4];
        packet[63] = 0;
        break;
    case PayloadType::PrepareFlipInterrupt:
        packet[5] = 0xC0331000;
        packet[6] = PayloadType::PatchedFlip;
        packet[58] = 0xC0044700;
        packet[59] = eop_control;
        packet[60] = 0;
        packet[61] = 0x01000000;
        packet[62] = 0;
        packet[63] = 0;
        break;
    default:
        // PrepareFlip, and any marker the game's library never writes: a plain patched flip, so
        // that the flip requested above is carried out and the rest is not read as packets.
        packet[5] = 0xC0391000;
        packet[6] = PayloadType::PatchedFlip;
        break;
    }
    return 0;
}

} // namespace

std::span<const u32> InitSequenceFor(u32 sdk) {
    if (sdk < 0x2000000) {
        return InitSequence;
    }
    if (sdk < 0x4000000) {
        return InitSequence200;
    }
    return InitSequence350;
}

void ResetSubmissionLock() {
    IdleWait& idle = Idle();
    std::scoped_lock lock{idle.mutex};
    // The command processor signals idle after it found its queues drained, and a frame may have
    // been submitted and ended in between: that frame's work is not done, so its gate stays
    // closed until the next signal. The end of a frame decides under the same lock.
    const AmdGpu::Liverpool* const cp = AmdGpu::Liverpool::CurrentCp();
    if (cp != nullptr && cp->num_submits.load() != 0) {
        return;
    }
    submission_lock = 0;
    idle.cv.notify_all();
}

void ResetSubmissionState() {
    std::scoped_lock lock{m_submit_lock};
    send_init_packet = true;
    frames_submitted = 0;
    IdleWait& idle = Idle();
    std::scoped_lock idle_lock{idle.mutex};
    submission_lock = 0;
    idle.cv.notify_all();
}

s32 sceGnmSubmitCommandBuffers(u32 count, const u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                               const u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes) {
    LOG_DEBUG(Lib_GnmDriver, "called");
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                                 ccb_gpu_addrs, ccb_sizes_in_bytes);
}

s32 sceGnmSubmitCommandBuffersForWorkload(u32 /*workload*/, u32 count, const u32* dcb_gpu_addrs[],
                                          u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                          u32* ccb_sizes_in_bytes) {
    if (dcb_gpu_addrs == nullptr || dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (count != 0 && ccb_sizes_in_bytes != nullptr && ccb_gpu_addrs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (const s32 rc = ValidateBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                                       ccb_sizes_in_bytes);
        rc != 0) {
        return rc;
    }
    std::scoped_lock lock{m_submit_lock};
    WaitGpuIdle();
    PerformSubmit(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs, ccb_sizes_in_bytes);
    return 0;
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                      u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG(Lib_GnmDriver, "called [buf = {}]", buf_idx);
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_gpu_addrs, dcb_sizes_in_bytes,
                                                        ccb_gpu_addrs, ccb_sizes_in_bytes,
                                                        vo_handle, buf_idx, flip_mode, flip_arg);
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 /*workload*/, u32 count, u32* dcb_gpu_addrs[],
                                                 u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                                 u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg) {
    // Without a command buffer there is no prepare-flip packet to carry the flip.
    if (count == 0) {
        LOG_ERROR(Lib_GnmDriver, "Submitting a flip without command buffers");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (dcb_gpu_addrs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbGpuAddrs must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (dcb_sizes_in_bytes == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "dcbSizesInBytes must not be NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (ccb_sizes_in_bytes != nullptr && ccb_gpu_addrs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    if (const s32 rc = ValidateBuffers(count, const_cast<const u32* const*>(dcb_gpu_addrs),
                                       dcb_sizes_in_bytes,
                                       const_cast<const u32* const*>(ccb_gpu_addrs),
                                       ccb_sizes_in_bytes);
        rc != 0) {
        return rc;
    }
    u32* const last_dcb = dcb_gpu_addrs[count - 1];
    const u32 last_size_dw = dcb_sizes_in_bytes[count - 1] / 4;
    // The prepare-flip packet is the last 64 dwords; a shorter buffer cannot hold it and would be
    // read before its start.
    if (last_size_dw < PrepareFlipDwords) {
        LOG_ERROR(Lib_GnmDriver, "Last DCB of a flip submission holds no prepareFlip packet");
        return ORBIS_GNM_ERROR_SUBMISSION_FAILED_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{m_submit_lock};
    WaitGpuIdle();
    if (const s32 rc =
            PatchFlipRequest(last_dcb, last_size_dw, vo_handle, buf_idx, flip_mode, flip_arg);
        rc != 0) {
        return rc;
    }
    PerformSubmit(count, const_cast<const u32* const*>(dcb_gpu_addrs), dcb_sizes_in_bytes,
                  const_cast<const u32* const*>(ccb_gpu_addrs), ccb_sizes_in_bytes);
    return 0;
}

s32 sceGnmSubmitDone() {
    LOG_DEBUG(Lib_GnmDriver, "called");
    std::scoped_lock lock{m_submit_lock};
    {
        // The check and the closing share one hold with the idle handler's opening, so an idle
        // signal can never open the gate on work it did not see drained.
        const std::unique_lock idle_lock = WaitGpuIdle();
        if (liverpool->num_submits.load() != 0) {
            submission_lock = 1;
        }
    }
    liverpool->SubmitDone();
    ++frames_submitted;
    send_init_packet = true;
    Vulkan::g_kel_frame.fetch_add(1);
    return 0;
}

s32 sceGnmAreSubmitsAllowed() {
    return submission_lock.load() == 0 ? 1 : 0;
}

s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, uintptr_t ring_base_addr, u32 ring_size_dw,
                          u32* read_ptr_addr) {
    if (pipe_id > 6) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_PIPE_ID;
    }
    if (queue_id > 7) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID;
    }
    if ((ring_base_addr & 0xFF) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_BASE_ADDR;
    }
    if (ring_size_dw == 0 || (ring_size_dw & (ring_size_dw - 1)) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_RING_SIZE;
    }
    if ((reinterpret_cast<uintptr_t>(read_ptr_addr) & 3) != 0) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_READ_PTR_ADDR;
    }
    std::optional<u32> vqid;
    {
        std::scoped_lock lock{m_submit_lock};
        vqid = liverpool->MapAsc(ring_base_addr, read_ptr_addr, ring_size_dw, pipe_id);
        if (!vqid) {
            return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID;
        }
        asc_next_offs_dw[*vqid - 1] = 0;
    }
    LOG_INFO(Lib_GnmDriver, "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id, *vqid);
    // Written with the lock released, as every write into the game's memory is; nothing reaches
    // the ring before the game has the queue id, so nothing writes the pointer meanwhile.
    if (read_ptr_addr != nullptr) {
        *read_ptr_addr = 0;
    }
    return static_cast<s32>(*vqid);
}

s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, uintptr_t ring_base_addr,
                                      u32 ring_size_dw, u32* read_ptr_addr, u32 /*priority*/) {
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base_addr, ring_size_dw, read_ptr_addr);
}

void sceGnmDingDong(u32 gnm_vqid, u32 next_offs_dw) {
    LOG_DEBUG(Lib_GnmDriver, "vqid {}, offset_dw {}", gnm_vqid, next_offs_dw);
    if (gnm_vqid == 0) {
        return;
    }
    std::scoped_lock lock{m_submit_lock};
    WaitGpuIdle();
    const auto asc = liverpool->DescribeAsc(gnm_vqid);
    if (!asc) {
        LOG_ERROR(Lib_GnmDriver, "DingDong for unmapped or closing ASC queue {}", gnm_vqid);
        return;
    }
    // An offset past the ring's end would hand the command processor words beyond the ring.
    if (next_offs_dw > asc->ring_size_dw) {
        LOG_ERROR(Lib_GnmDriver, "DingDong offset {} beyond the {} dwords of ASC queue {}",
                  next_offs_dw, asc->ring_size_dw, gnm_vqid);
        return;
    }
    u32& stored = asc_next_offs_dw[gnm_vqid - 1];
    u32 last = stored;
    if (next_offs_dw == last) {
        return;
    }
    const u32* const base = reinterpret_cast<const u32*>(asc->map_addr);
    if (next_offs_dw != 0 && next_offs_dw < last) {
        // The ring wrapped: its tail goes first.
        if (!liverpool->SubmitAsc(gnm_vqid, {base + last, asc->ring_size_dw - last},
                                  asc->generation)) {
            LOG_ERROR(Lib_GnmDriver, "ASC queue {} closed before wrapped DingDong admission",
                      gnm_vqid);
            return;
        }
        stored = 0;
        last = 0;
    }
    const u32 end = next_offs_dw == 0 ? asc->ring_size_dw : next_offs_dw;
    if (liverpool->SubmitAsc(gnm_vqid, {base + last, end - last}, asc->generation)) {
        stored = next_offs_dw;
    } else {
        LOG_ERROR(Lib_GnmDriver, "ASC queue {} closed before DingDong admission", gnm_vqid);
    }
}

s32 sceGnmUnmapComputeQueue(u32 gnm_vqid) {
    std::optional<u64> generation;
    {
        std::scoped_lock lock{m_submit_lock};
        generation = liverpool->BeginUnmapAsc(gnm_vqid);
    }
    if (!generation) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID;
    }
    // Without a driver lock: the segments being waited for may need the command processor to
    // take the gate's handler, and other queues keep submitting meanwhile.
    if (!liverpool->WaitAscDrained(gnm_vqid, *generation)) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID;
    }
    std::scoped_lock lock{m_submit_lock};
    if (!liverpool->FinishUnmapAsc(gnm_vqid, *generation)) {
        return ORBIS_GNM_ERROR_COMPUTEQUEUE_INVALID_QUEUE_ID;
    }
    asc_next_offs_dw[gnm_vqid - 1] = 0;
    return 0;
}

void sceGnmDingDongForWorkload(u32 gnm_vqid, u32 next_offs_dw, u64 /*workload*/) {
    LOG_DEBUG(Lib_GnmDriver, "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(gnm_vqid, next_offs_dw);
}

} // namespace Libraries::GnmDriver
