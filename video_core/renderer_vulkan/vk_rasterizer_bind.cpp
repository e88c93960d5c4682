// The binding frame of a draw or dispatch: descriptor writes, push data and the guest buffers
// bound, filled stage by stage and closed once the command is recorded.
#include <algorithm>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_compiler.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stage_replay.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stamp.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Read-only bindings larger than this are cut to 64 MiB: no shader reads that far, and a
// descriptor over a whole mapping would pin it.
constexpr u64 MaxReadClamp = 0x40000000;
constexpr u64 ReadClampSize = 0x4000000;
constexpr u64 MaxBindingSize = 0xFFFFF000;

// Graphics binding frames between two stage-memo reports.
constexpr u64 StageMemoReportEvery = 0x40000;

bool StageMemoOn() {
    return Common::Perf::g_tuning.stage_memo.load(std::memory_order_relaxed);
}

bool WaitsForPipelines() {
    // Without deferred compilation every pipeline is compiled when it is looked up.
    return !LazyPipelines();
}

} // namespace

bool Rasterizer::Impl::BindResources(const Pipeline* pipeline, bool skip_compute_hle) {
    if (!skip_compute_hle && (IsComputeImageCopy(pipeline) || IsComputeMetaClear(pipeline) ||
                              IsComputeImageClear(pipeline))) {
        return false;
    }
    if (!pipeline->IsReady() && WaitsForPipelines()) {
        Common::Perf::Add(Common::Perf::Counter::PipelineSkips, 1);
        RecordSkippedWrites(pipeline);
        return false;
    }
    set_write_index = 0;
    // Each binder sets all of a write's per-write fields (binding, element, count, type and both
    // info pointers) and a bound frame makes every write, so the list is built afresh only when
    // its length changes; the fields no binder sets keep their defaults.
    const u32 num_writes = pipeline->NumWrites();
    if (set_writes.size() != num_writes) {
        set_writes.assign(num_writes, vk::WriteDescriptorSet{});
    }
    buffer_infos.clear();
    image_infos.clear();
    push_data = {};
    if (pipeline->IsCompute()) {
        push_data.xscale = 1.0f;
        push_data.yscale = 1.0f;
    } else {
        // The viewport transform of viewport 0, for shaders that undo or apply it themselves.
        const AmdGpu::Regs& regs = Regs();
        const auto& vte = regs.viewport_control;
        const auto& vp = regs.viewports[0];
        push_data.xoffset = vte.xoffset_enable ? vp.xoffset : 0.0f;
        push_data.xscale = vte.xscale_enable ? vp.xscale : 1.0f;
        push_data.yoffset = vte.yoffset_enable ? vp.yoffset : 0.0f;
        push_data.yscale = vte.yscale_enable ? vp.yscale : 1.0f;
    }
    const bool graphics = !pipeline->IsCompute();
    const bool use_memo = graphics && StageMemoOn() && owner.StageMemoContextEligible();
    if (graphics && ++stage_memo_stats.report == StageMemoReportEvery) {
        stage_memo_stats.report = 0;
        ReportStageMemo();
    }
    // The frame's replays take the stamp afresh.
    memo_stamp_current = false;
    Shader::Backend::Bindings binding{};
    const auto& stages = pipeline->GetStages();
    for (const u32 slot : pipeline->PresentStages()) {
        const Shader::Info* stage = stages[slot];
        if (use_memo && ReplayStageMemo(slot, *stage, pipeline, binding)) {
            continue;
        }
        // Made only when the stage is bound afresh: clearing it costs more than a replay.
        StageMemoCapture capture{};
        if (use_memo && StageMemoStageEligible(*stage)) {
            OpenStageMemoCapture(capture, binding);
        }
        const bool bound = BindBuffers(*stage, binding) && BindTextures(*stage, binding);
        // A stage bound afresh may move any counter of the stamp.
        memo_stamp_current = false;
        if (!bound) {
            ResetBindings(pipeline->IsCompute());
            return false;
        }
        if (capture.active) {
            RememberStageMemo(slot, *stage, pipeline, capture, binding);
            needs_barrier |= capture.barrier_before;
        }
    }
    ASSERT(set_write_index == set_writes.size());
    return true;
}

bool Rasterizer::Impl::BindBuffers(const Shader::Info& info, Shader::Backend::Bindings& binding) {
    const u64 alignment = instance.StorageMinAlignment();
    VideoCore::StreamBuffer& stream = buffer_cache->Stream();
    for (const Shader::BufferResource& resource : info.buffers) {
        vk::DescriptorBufferInfo buffer_info{VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
        switch (resource.buffer_type) {
        case Shader::BufferType::Guest: {
            const AmdGpu::Buffer sharp = resource.GetSharp(info);
            const VAddr address = sharp.base_address;
            u64 size = sharp.stride != 0 ? u64{sharp.num_records} * sharp.stride
                                         : u64{sharp.num_records};
            if (address == 0 || size == 0) {
                break;
            }
            u64 clamped = memory->ClampRangeSize(address, size);
            if (clamped > MaxReadClamp && !resource.is_written) {
                clamped = ReadClampSize;
            }
            // Record count times stride is a 64-bit product; a binding of 4 GiB or more would be
            // cut short silently by the 32-bit lookup, so it is bounded here and logged below.
            clamped = std::min(clamped, MaxBindingSize);
            if (clamped != size) {
                LOG_ERROR(Render, "Clamped size from {} to {} for stage {:#x}", size, clamped,
                          info.pgm_hash);
                size = clamped;
            }
            if (size == 0) {
                break;
            }
            bool known_unwritten = false;
            const auto [buffer, offset] = buffer_cache->ObtainBuffer(
                address, static_cast<u32>(size), resource.is_written, resource.is_formatted,
                &known_unwritten);
            if (buffer == nullptr) {
                break;
            }
            const u64 adjust = offset % alignment;
            if (adjust % 4 != 0) {
                LOG_WARNING(Render_Vulkan, "Buffer binding in shader {:#x} isn't dword aligned",
                            info.pgm_hash);
            }
            if (binding.buffer < Shader::PushData::MaxBuffers) {
                push_data.AddOffset(binding.buffer, static_cast<u32>(adjust));
            } else if (adjust != 0) {
                // Buffers past the push block's offset slots are addressed from the start of
                // their descriptor, which can only begin on an aligned offset: an unaligned one
                // would be read from the wrong bytes, so it is bound as null instead.
                LOG_ERROR(Render_Vulkan,
                          "Buffer {} of shader {:#x} at {:#x} is not aligned to {} bytes and has "
                          "no offset slot; it is left unbound",
                          binding.buffer, info.pgm_hash, address, alignment);
                break;
            }
            buffer_info = vk::DescriptorBufferInfo{buffer->Handle(), offset - adjust, size + adjust};
            if (resource.is_written) {
                texture_cache->InvalidateMemoryFromGPU(address, size);
                if (!skipped_writes.empty()) {
                    ClearSkippedWrites(address, size);
                }
            }
            if (buffer == static_cast<const VideoCore::Buffer*>(&stream)) {
                break;
            }
            bound_buffers.push_back({buffer, offset, size, resource.is_written, address});
            if (known_unwritten) {
                Common::Perf::Add(Common::Perf::Counter::BufferChecksReused, 1);
            } else {
                needs_barrier |=
                    active_runtime->IsBufferAccessed(buffer, offset, size, resource.is_written);
            }
            break;
        }
        case Shader::BufferType::Flatbuf: {
            const auto& flat = info.flattened_ud_buf;
            const u64 bytes = std::max<u64>(flat.size() * sizeof(u32), 4);
            const u32 zero = 0;
            const u64 offset = flat.empty() ? stream.Copy(&zero, bytes, alignment)
                                            : stream.Copy(flat.data(), bytes, alignment);
            buffer_info = vk::DescriptorBufferInfo{stream.Handle(), offset, bytes};
            break;
        }
        case Shader::BufferType::SharedMemory: {
            // Counted in 64 bits: a hostile group count times the shared size overflows 32.
            const AmdGpu::ComputeProgram& cs = DrawCsRegs();
            const u64 lds_size = u64{cs.dim_x} * cs.dim_y * cs.dim_z * cs.SharedMemSize();
            if (lds_size == 0 || lds_size > stream.SizeBytes() / 2) {
                break;
            }
            const auto [data, offset] = stream.Map(lds_size, alignment, true);
            if (data != nullptr) {
                std::fill_n(data, lds_size, u8{0});
            }
            stream.Commit();
            buffer_info = vk::DescriptorBufferInfo{stream.Handle(), offset, lds_size};
            break;
        }
        case Shader::BufferType::ClipPlanes: {
            const AmdGpu::Regs& regs = Regs();
            if (regs.clipper_control.user_clip_plane_enable == 0) {
                break;
            }
            constexpr u64 PlaneBytes = sizeof(regs.clip_user_data);
            const u64 offset = stream.Copy(regs.clip_user_data.data(), PlaneBytes, alignment);
            buffer_info = vk::DescriptorBufferInfo{stream.Handle(), offset, PlaneBytes};
            break;
        }
        case Shader::BufferType::GdsBuffer: {
            const VideoCore::Buffer& gds = buffer_cache->GetGdsBuffer();
            buffer_info = vk::DescriptorBufferInfo{gds.Handle(), 0, gds.SizeBytes()};
            needs_barrier |=
                active_runtime->IsBufferAccessed(&gds, 0, gds.SizeBytes(), resource.is_written);
            bound_buffers.push_back({&gds, 0, gds.SizeBytes(), resource.is_written, 0});
            break;
        }
        case Shader::BufferType::BdaPagetable: {
            const VideoCore::Buffer& table = buffer_cache->GetBdaPageTableBuffer();
            buffer_info = vk::DescriptorBufferInfo{table.Handle(), 0, table.SizeBytes()};
            break;
        }
        case Shader::BufferType::FaultBuffer: {
            const VideoCore::Buffer& fault = buffer_cache->GetFaultBuffer();
            buffer_info = vk::DescriptorBufferInfo{fault.Handle(), 0, fault.SizeBytes()};
            break;
        }
        default:
            // The resource list can come from a stored shader record; a kind this binder does
            // not know refuses the work rather than binding something the shader does not expect.
            LOG_ERROR(Render_Vulkan, "Unexpected buffer type {} in shader {:#x}",
                      static_cast<u32>(resource.buffer_type), info.pgm_hash);
            return false;
        }
        buffer_infos.push_back(buffer_info);
        vk::WriteDescriptorSet& write = set_writes[set_write_index++];
        write.dstBinding = binding.unified;
        write.dstArrayElement = 0;
        write.descriptorCount = 1;
        write.descriptorType = vk::DescriptorType::eStorageBuffer;
        write.pBufferInfo = &buffer_infos.back();
        write.pImageInfo = nullptr;
        ++binding.unified;
        ++binding.buffer;
    }
    return true;
}

void Rasterizer::Impl::ResetBindings(bool is_compute) {
    for (const VideoCore::ImageId id : bound_images) {
        if (!texture_cache->IsLive(id)) {
            continue;
        }
        VideoCore::Image& image = texture_cache->GetImage(id);
        image.binding = {};
    }
    bound_images.clear();
    Runtime& transfers = *active_runtime;
    const vk::PipelineStageFlags2 stage = is_compute
                                              ? vk::PipelineStageFlagBits2::eComputeShader
                                              : vk::PipelineStageFlagBits2::eAllGraphics;
    for (const BoundBuffer& bound : bound_buffers) {
        if (bound.is_written) {
            ++owner.bind_epoch;
        } else if (bound.buffer == transfers.untracked_reads) {
            continue;
        }
        transfers.AccessBuffer(bound.buffer, bound.offset, bound.size, stage,
                               bound.is_written ? vk::AccessFlagBits2::eShaderWrite
                                                : vk::AccessFlagBits2::eShaderRead);
    }
    bound_buffers.clear();
    needs_barrier = false;
}

void Rasterizer::Impl::RecordSkippedWrites(const Pipeline* pipeline) {
    for (const Shader::Info* stage : pipeline->GetStages()) {
        if (stage == nullptr) {
            continue;
        }
        for (const Shader::BufferResource& resource : stage->buffers) {
            if (!resource.is_written || resource.IsSpecial()) {
                continue;
            }
            const AmdGpu::Buffer sharp = resource.GetSharp(*stage);
            const u64 size = sharp.stride != 0 ? u64{sharp.num_records} * sharp.stride
                                               : u64{sharp.num_records};
            if (sharp.base_address == 0 || size == 0) {
                continue;
            }
            const u64 clamped = memory->ClampRangeSize(sharp.base_address, size);
            if (clamped == 0) {
                continue;
            }
            if (skipped_writes.size() == skipped_writes.capacity()) {
                skipped_writes.erase(skipped_writes.begin());
            }
            skipped_writes.push_back({sharp.base_address, sharp.base_address + clamped, pipeline});
        }
    }
}

bool Rasterizer::Impl::ReadsSkippedWrites(VAddr address, u64 size) {
    if (skipped_writes.empty()) {
        return false;
    }
    // Writes of pipelines that have become ready will be made by their next draws.
    skipped_writes.erase(std::remove_if(skipped_writes.begin(), skipped_writes.end(),
                                        [](const SkippedWrite& w) { return w.pipeline->IsReady(); }),
                         skipped_writes.end());
    const VAddr end = address + size;
    return std::any_of(skipped_writes.begin(), skipped_writes.end(),
                       [&](const SkippedWrite& w) { return w.start < end && address < w.end; });
}

void Rasterizer::Impl::ClearSkippedWrites(VAddr address, u64 size) {
    const VAddr end = address + size;
    skipped_writes.erase(std::remove_if(skipped_writes.begin(), skipped_writes.end(),
                                        [&](const SkippedWrite& w) {
                                            return w.start < end && address < w.end;
                                        }),
                         skipped_writes.end());
}

} // namespace Vulkan
