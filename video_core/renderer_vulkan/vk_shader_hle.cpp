// One compute shader of the game only copies runs of elements between two buffers, driven by a
// table of records; its dispatches are done as buffer-to-buffer copies instead of on the GPU.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/logging/log.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace Vulkan {

namespace {

constexpr u32 ControlStride = 12;

// Shared by every call: dispatches reach this only on the command-processor thread.
CopyPlan g_plan;

void WarnOnce(std::atomic<bool>& warned, const char* what) {
    if (!warned.exchange(true)) {
        LOG_WARNING(Render_Vulkan, "Copy shader dispatch {}; it runs as a shader", what);
    }
}

} // namespace

void PlanCopyShader(std::span<const u8> control, u32 num_records, u32 stride, CopyPlan& plan) {
    plan.copies.clear();
    plan.batches.clear();
    plan.refused = 0;
    plan.copies.reserve(num_records);
    const u32 records = std::min<u64>(num_records, control.size() / ControlStride);
    for (u32 i = 0; i < records; ++i) {
        u32 fields[3];
        std::memcpy(fields, control.data() + u64{i} * ControlStride, sizeof(fields));
        // 32-bit products, as the shader computes them.
        const u32 dst = fields[0] * stride;
        const u32 src = fields[1] * stride;
        const u32 size = (fields[2] + 1) * stride;
        // A count of 0xFFFFFFFF wraps to an empty copy, which no copy command may hold; one
        // wider than a batch would make one lookup span more than any batch may.
        if (size == 0 || size > CopyBatchSpan) {
            ++plan.refused;
            continue;
        }
        plan.copies.push_back(vk::BufferCopy{src, dst, size});
    }
    for (size_t i = 0; i < plan.copies.size(); ++i) {
        const vk::BufferCopy& c = plan.copies[i];
        if (!plan.batches.empty()) {
            CopyBatch& batch = plan.batches.back();
            const u64 smin = std::min<u64>(batch.src_min, c.srcOffset);
            const u64 smax = std::max<u64>(batch.src_max, c.srcOffset + c.size);
            const u64 dmin = std::min<u64>(batch.dst_min, c.dstOffset);
            const u64 dmax = std::max<u64>(batch.dst_max, c.dstOffset + c.size);
            if (smax - smin <= CopyBatchSpan && dmax - dmin <= CopyBatchSpan) {
                batch.src_min = smin;
                batch.src_max = smax;
                batch.dst_min = dmin;
                batch.dst_max = dmax;
                ++batch.count;
                continue;
            }
        }
        plan.batches.push_back(CopyBatch{c.srcOffset, c.srcOffset + c.size, c.dstOffset,
                                         c.dstOffset + c.size, i, 1});
    }
}

bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs&,
                      const AmdGpu::ComputeProgram& cs, VideoCore::BufferCache& buffer_cache,
                      Runtime& runtime) {
    if (info.pgm_hash != CopyShaderHash) {
        return false;
    }
    static std::atomic<bool> warned_layout{};
    static std::atomic<bool> warned_table{};
    static std::atomic<bool> warned_records{};
    if (info.buffers.size() < 3) {
        WarnOnce(warned_layout, "without its three buffers");
        return false;
    }
    const AmdGpu::Buffer control = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer source = info.buffers[1].GetSharp(info);
    const AmdGpu::Buffer destination = info.buffers[2].GetSharp(info);
    // The descriptors come from the guest: strides that do not fit the copy leave the dispatch
    // to the shader instead of ending the process.
    if (control.stride != ControlStride || source.stride != destination.stride) {
        WarnOnce(warned_layout, "with unexpected strides");
        return false;
    }
    if (cs.dim_x == 0) {
        return true;
    }
    const u64 table_size = u64{cs.dim_x} * ControlStride;
    const u8* table = Core::HostBacking(control.base_address, table_size);
    if (table == nullptr) {
        WarnOnce(warned_table, "with a control table outside guest memory");
        return false;
    }
    const u32 stride = static_cast<u32>(source.stride);
    PlanCopyShader({table, table_size}, cs.dim_x, stride, g_plan);
    if (g_plan.refused != 0) {
        WarnOnce(warned_records, "had empty or oversized copy records; they were skipped");
    }
    for (const CopyBatch& batch : g_plan.batches) {
        const auto [src_buffer, src_offset] = buffer_cache.ObtainBuffer(
            source.base_address + batch.src_min, static_cast<u32>(batch.src_max - batch.src_min),
            false);
        const auto [dst_buffer, dst_offset] = buffer_cache.ObtainBuffer(
            destination.base_address + batch.dst_min,
            static_cast<u32>(batch.dst_max - batch.dst_min), true);
        if (src_buffer == nullptr || dst_buffer == nullptr) {
            continue;
        }
        const std::span<vk::BufferCopy> copies{g_plan.copies.data() + batch.first, batch.count};
        for (vk::BufferCopy& copy : copies) {
            copy.srcOffset += src_offset - batch.src_min;
            copy.dstOffset += dst_offset - batch.dst_min;
        }
        buffer_cache.CopyBuffers(runtime, src_buffer, dst_buffer, copies);
    }
    return true;
}

} // namespace Vulkan
