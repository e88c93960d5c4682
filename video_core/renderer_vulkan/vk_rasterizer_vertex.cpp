// Vertex buffers read by the pipeline's fetch shader and the index buffer of indexed draws,
// bound from guest memory through the buffer cache.
#include <algorithm>

#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
// After the scheduler, whose submissions the rasterizer state names.
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_rasterizer_index.h"

namespace Vulkan {

namespace {

// Capacity of the range lists and host arrays in BindFetchedVertexBuffers. They take at most one
// entry per guest buffer, so they hold as long as the pipeline hands out no more than
// MaxVertexInputs of them.
constexpr u32 MaxVertexBuffers = GraphicsPipeline::MaxVertexInputs;

// A half-open guest range, end_address excluded. The buffer and offset stay null and zero until
// the cache lookup fills them, after which offset is where base_address lies inside the buffer.
struct BufferRange {
    VAddr base_address;
    VAddr end_address;
    const VideoCore::Buffer* buffer;
    u64 offset;
};

// A relaxed load is enough because the flag orders no other data; it only decides whether the
// cache is asked to report unwritten ranges.
bool ReuseChecks() {
    return Common::Perf::GetTuning().reuse_buffer_checks.load(std::memory_order_relaxed);
}

} // namespace

// Folds one read into needs_barrier with an OR, so a read that needs a barrier is never undone by
// a later one that does not.
void Rasterizer::Impl::NoteVertexRead(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                                      bool known_unwritten) {
    // Data in the cache's stream buffer leaves needs_barrier alone and is not counted as a reused
    // check.
    if (buffer == static_cast<const VideoCore::Buffer*>(&buffer_cache->Stream())) {
        return;
    }
    // The cache has already vouched for the range, so the access lookup below is saved and only
    // counted.
    if (known_unwritten) {
        Common::Perf::Add(Common::Perf::Counter::BufferChecksReused, 1);
        return;
    }
    needs_barrier |= runtime.IsBufferAccessed(buffer, offset, size, false);
}

void Rasterizer::Impl::BindVertexBuffers(const GraphicsPipeline* pipeline) {
    const bool dynamic_input = instance.IsVertexInputDynamicState();
    const Shader::Gcn::FetchShaderData& fetch = pipeline->GetFetchShader();
    if (fetch.size == 0 || fetch.attributes.empty()) {
        // Nothing is fetched: the input is empty and no buffer is bound. Such an input is nearly
        // always the one set already, which the bind cache answers without a list to compare.
        if (dynamic_input && !keep_vertex_input &&
            !scheduler.GetDynamicState().binds.SkipEmptyVertexInput()) {
            // The conditions run in order, so the bind cache is consulted only when vertex input
            // is dynamic and not being kept.
            scheduler.Recorder().setVertexInputEXT({}, {});
        }
        return;
    }
    BindFetchedVertexBuffers(pipeline, dynamic_input);
}

// Kept apart so that the draws that fetch nothing pay none of its frame.
[[gnu::noinline]] void Rasterizer::Impl::BindFetchedVertexBuffers(const GraphicsPipeline* pipeline,
                                                                  bool dynamic_input) {
    const AmdGpu::Regs& regs = Regs();
    GraphicsPipeline::VertexList<vk::VertexInputAttributeDescription2EXT> attributes;
    GraphicsPipeline::VertexList<vk::VertexInputBindingDescription2EXT> bindings;
    GraphicsPipeline::VertexList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    GraphicsPipeline::VertexList<AmdGpu::Buffer> guest_buffers;
    // Fills four lists in one call. Entry i of guest_buffers is later bound at binding i, so its
    // order must match the binding numbers.
    pipeline->GetVertexInputs(attributes, bindings, divisors, guest_buffers,
                              regs.vgt_instance_step_rate_0, regs.vgt_instance_step_rate_1);
    const CommandRecorder recorder = scheduler.Recorder();
    // keep_vertex_input spares only the input description; the buffers are still looked up and
    // bound below.
    if (dynamic_input && !keep_vertex_input) {
        recorder.setVertexInputEXT(std::span{bindings.data(), bindings.size()},
                                   std::span{attributes.data(), attributes.size()});
    }
    // Checked after the input is set, so that an input without bindings still reaches the command
    // buffer. Vulkan does not accept a bind call with a count of zero.
    if (bindings.empty()) {
        return;
    }

    boost::container::static_vector<BufferRange, MaxVertexBuffers> ranges;
    for (const AmdGpu::Buffer& sharp : guest_buffers) {
        const u64 size = sharp.GetSize();
        // Null or empty descriptors get no range here, and the binding loop skips them by the same
        // test.
        if (sharp.base_address != 0 && size != 0) {
            ranges.push_back({sharp.base_address, sharp.base_address + size, nullptr, 0});
        }
    }
    // The merge below compares each range with the last merged one only, which is correct only in
    // ascending order of base address.
    std::sort(ranges.begin(), ranges.end(), [](const BufferRange& a, const BufferRange& b) {
        return a.base_address < b.base_address;
    });
    boost::container::static_vector<BufferRange, MaxVertexBuffers> merged;
    for (const BufferRange& range : ranges) {
        // Overlapping and touching ranges become one, so shared bytes are looked up once. For
        // example, 0x1000-0x1400, 0x1200-0x1800 and 0x1800-0x1900 merge to 0x1000-0x1900, while a
        // range starting at 0x1901 opens a new entry.
        if (merged.empty() || merged.back().end_address < range.base_address) {
            merged.push_back(range);
        } else {
            // The maximum keeps a range lying wholly inside the previous one from shortening it.
            merged.back().end_address = std::max(merged.back().end_address, range.end_address);
        }
    }
    for (BufferRange& range : merged) {
        // Clamped by the memory manager first, then to 32 bits because the size is cast to u32 for
        // the lookup.
        const u64 size = std::min<u64>(
            memory->ClampRangeSize(range.base_address, range.end_address - range.base_address),
            0xFFFFFFFFull);
        // Stays false when reuse is off, since the cache then gets no pointer to set, and
        // NoteVertexRead does the full check.
        bool known_unwritten = false;
        const auto [buffer, offset] =
            buffer_cache->ObtainBuffer(range.base_address, static_cast<u32>(size), false, false,
                                       ReuseChecks() ? &known_unwritten : nullptr);
        range.buffer = buffer;
        range.offset = offset;
        if (buffer != nullptr && size != 0) {
            NoteVertexRead(buffer, offset, size, known_unwritten);
        }
    }

    // Skipped slots keep a null handle with offset zero, the pairing Vulkan demands for a null
    // vertex buffer.
    std::array<vk::Buffer, MaxVertexBuffers> host_buffers{};
    std::array<vk::DeviceSize, MaxVertexBuffers> host_offsets{};
    std::array<vk::DeviceSize, MaxVertexBuffers> host_sizes{};
    std::array<vk::DeviceSize, MaxVertexBuffers> host_strides{};
    const u32 count = static_cast<u32>(guest_buffers.size());
    for (u32 i = 0; i < count; ++i) {
        const AmdGpu::Buffer& sharp = guest_buffers[i];
        const u64 size = sharp.GetSize();
        host_sizes[i] = size;
        host_strides[i] = sharp.stride;
        if (sharp.base_address == 0 || size == 0) {
            continue;
        }
        const VAddr base = sharp.base_address;
        // Every non-empty descriptor went into some merged range, so the one holding its base must
        // be found; the assertion guards that link between the two loops.
        const auto it = std::find_if(merged.begin(), merged.end(), [&](const BufferRange& r) {
            return r.base_address <= base && base < r.end_address;
        });
        ASSERT(it != merged.end());
        if (it->buffer == nullptr) {
            continue;
        }
        host_buffers[i] = it->buffer->Handle();
        // With a merged range at 0x1000 placed at offset 0x200, a descriptor based at 0x1200 is
        // bound at 0x400.
        host_offsets[i] = it->offset + (base - it->base_address);
        // A binding past what the buffer holds is cut to what it holds: unmapped guest memory
        // reads as nothing rather than past the buffer.
        const u64 available = it->buffer->SizeBytes() > host_offsets[i]
                                  ? it->buffer->SizeBytes() - host_offsets[i]
                                  : 0;
        host_sizes[i] = std::min(host_sizes[i], available);
    }
    // With dynamic input the strides belong to the binding descriptions given to
    // setVertexInputEXT; otherwise they are passed along with the buffers.
    if (dynamic_input) {
        recorder.bindVertexBuffers(0, count, host_buffers.data(), host_offsets.data());
    } else {
        recorder.bindVertexBuffers2(0, count, host_buffers.data(), host_offsets.data(),
                                    host_sizes.data(), host_strides.data());
    }
}

// Returns false when the cache yields no buffer, in which case nothing is bound. The draw has to
// use first_index, since it depends on the path taken whether the offset is already in the bound
// address.
bool Rasterizer::Impl::BindIndexBuffer(u32 index_offset, u32& first_index) {
    const AmdGpu::Regs& regs = Regs();
    const bool wide = regs.index_buffer_type.index_type != AmdGpu::IndexType::Index16;
    const u32 index_size = wide ? 4 : 2;
    const VAddr base = regs.index_base_address.Address();
    // By default the offset goes into the address: 16-bit indices at offset 6 start at base + 12
    // with first_index 0. Widening to u64 keeps the product from wrapping.
    VAddr address = base + u64{index_offset} * index_size;
    u64 size = u64{regs.num_indices} * index_size;
    first_index = 0;
    // Draws at other offsets into a buffer bound whole find the same bytes bound, copied once
    // while they stay unwritten, and bind nothing of their own.
    if (IndexBufferBoundWhole(regs, index_offset, index_size)) {
        address = base;
        size = u64{regs.max_index_size} * index_size;
        // Here the address stays at the base and the offset moves to the draw, so the same offset
        // 6 yields first_index 6.
        first_index = index_offset;
    }
    bool known_unwritten = false;
    const auto [buffer, offset] =
        buffer_cache->ObtainBuffer(address, static_cast<u32>(std::min<u64>(size, 0xFFFFFFFFull)),
                                   false, false, ReuseChecks() ? &known_unwritten : nullptr);
    if (buffer == nullptr) {
        return false;
    }
    NoteVertexRead(buffer, offset, size, known_unwritten);
    scheduler.Recorder().bindIndexBuffer(buffer->Handle(), offset,
                                         wide ? vk::IndexType::eUint32 : vk::IndexType::eUint16);
    return true;
}

} // namespace Vulkan
