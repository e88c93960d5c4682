// Compute shaders that only copy or clear surface memory through plain buffers: recognised from
// their resource lists and registers and done as direct image work instead of a dispatch.
#include <cstring>

#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using Shader::BufferType;

// Every group of 64 threads moves 256 bytes (copy) or writes 128 elements (clear).
constexpr u32 GroupThreads = 64;
constexpr u32 CopyBytesPerGroup = 256;
constexpr u64 ClearElementsPerGroup = 128;
constexpr u32 ClearValueBytes = 16;

// The descriptor's byte size as the hardware computes it, in 32 bits.
u32 ByteSize(const AmdGpu::Buffer& sharp) {
    const u32 records = static_cast<u32>(sharp.num_records);
    return sharp.stride != 0 ? records * static_cast<u32>(sharp.stride) : records;
}

const Shader::Info* ComputeInfo(const Pipeline* pipeline) {
    if (pipeline == nullptr || !pipeline->IsCompute()) {
        return nullptr;
    }
    return pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Compute)];
}

// Two or three buffers and no image, the third being the shader's flattened user data.
bool HasCopyShape(const Shader::Info& info) {
    const size_t count = info.buffers.size();
    if (count < 2 || count > 3 || !info.images.empty()) {
        return false;
    }
    return count == 2 || info.buffers[2].buffer_type == BufferType::Flatbuf;
}

// The program of a compute pipeline shaped like the copy and clear shaders: 64 threads a group,
// a source or value buffer and a destination buffer.
const Shader::Info* CopyShapedInfo(const Pipeline* pipeline, const AmdGpu::ComputeProgram& cs) {
    const Shader::Info* info = ComputeInfo(pipeline);
    if (info == nullptr || cs.num_thread_x.full != GroupThreads || !HasCopyShape(*info)) {
        return nullptr;
    }
    return info;
}

} // namespace

bool Rasterizer::Impl::IsComputeImageCopy(const Pipeline* pipeline) {
    const AmdGpu::ComputeProgram& cs = DrawCsRegs();
    const Shader::Info* info = CopyShapedInfo(pipeline, cs);
    if (info == nullptr) {
        return false;
    }
    const Shader::BufferResource& first = info->buffers[0];
    const Shader::BufferResource& second = info->buffers[1];
    if (!first.is_formatted || !second.is_formatted || first.is_written == second.is_written) {
        return false;
    }
    const AmdGpu::Buffer first_sharp = first.GetSharp(*info);
    const AmdGpu::Buffer second_sharp = second.GetSharp(*info);
    const u32 size = ByteSize(first_sharp);
    if (size != ByteSize(second_sharp) || size / CopyBytesPerGroup != cs.dim_x) {
        return false;
    }
    // The image read must hold GPU-written contents that are current; the image written is
    // overwritten whole, so any image of the same layout will do.
    const bool first_is_source = !first.is_written;
    const AmdGpu::Buffer& src_sharp = first_is_source ? first_sharp : second_sharp;
    const AmdGpu::Buffer& dst_sharp = first_is_source ? second_sharp : first_sharp;
    VideoCore::TextureCache& cache = *texture_cache;
    const VideoCore::ImageId src_id = cache.FindImageFromRange(src_sharp.base_address, size, true);
    if (!src_id) {
        return false;
    }
    const VideoCore::ImageId dst_id =
        cache.FindImageFromRange(dst_sharp.base_address, size, false);
    if (!dst_id || dst_id == src_id) {
        return false;
    }
    VideoCore::Image& src = cache.GetImage(src_id);
    VideoCore::Image& dst = cache.GetImage(dst_id);
    if (src.info.guest_size != dst.info.guest_size || src.info.pitch != dst.info.pitch ||
        src.info.num_bits != dst.info.num_bits || src.info.guest_size != size) {
        return false;
    }
    // The copy leaves the destination GPU-written and clean. A CPU write to it since its last
    // use stopped the watch over its pages; a CPU write after this copy must be seen again.
    runtime.CopyColorAndDepth(&src, &dst);
    cache.TrackImage(dst_id);
    return true;
}

bool Rasterizer::Impl::IsComputeMetaClear(const Pipeline* pipeline) {
    const Shader::Info* info = ComputeInfo(pipeline);
    if (info == nullptr) {
        return false;
    }
    VideoCore::TextureCache& cache = *texture_cache;
    for (const Shader::BufferResource& buffer : info->buffers) {
        if (buffer.buffer_type == BufferType::Guest && !buffer.is_written &&
            cache.IsMeta(buffer.GetSharp(*info).base_address)) {
            return false;
        }
    }
    if (info->has_bitwise_xor) {
        return false;
    }
    for (const Shader::BufferResource& buffer : info->buffers) {
        if (buffer.buffer_type == BufferType::Guest && buffer.is_written &&
            cache.ClearMeta(buffer.GetSharp(*info).base_address)) {
            return true;
        }
    }
    return false;
}

bool Rasterizer::Impl::IsComputeImageClear(const Pipeline* pipeline) {
    const AmdGpu::ComputeProgram& cs = DrawCsRegs();
    const Shader::Info* info = CopyShapedInfo(pipeline, cs);
    if (info == nullptr) {
        return false;
    }
    const Shader::BufferResource& value = info->buffers[0];
    const Shader::BufferResource& target = info->buffers[1];
    if (value.is_formatted || value.is_written || !target.is_formatted || !target.is_written) {
        return false;
    }
    const AmdGpu::Buffer value_sharp = value.GetSharp(*info);
    const AmdGpu::Buffer target_sharp = target.GetSharp(*info);
    const u32 bits = AmdGpu::NumBitsPerBlock(target_sharp.GetDataFmt());
    if (ByteSize(value_sharp) != ClearValueBytes) {
        return false;
    }
    const u64 size = u64{cs.dim_x} * (bits / 8) * ClearElementsPerGroup;
    const u32 target_size = ByteSize(target_sharp);
    if (target_size != size) {
        return false;
    }
    VideoCore::TextureCache& cache = *texture_cache;
    const VideoCore::ImageId id = cache.FindImageFromRange(target_sharp.base_address, size, false);
    if (!id) {
        return false;
    }
    VideoCore::Image& image = cache.GetImage(id);
    if (image.info.guest_size != target_size || image.info.num_bits != bits ||
        image.info.props.is_depth) {
        return false;
    }
    // The value comes from guest memory on the host: only from mapped memory whose bytes are
    // current there. A value the GPU wrote is left to the shader, which reads it in order.
    const VAddr value_address = value_sharp.base_address;
    if (!owner.IsMapped(value_address, ClearValueBytes) ||
        !HostServable(value_address, ClearValueBytes)) {
        return false;
    }
    vk::ClearValue clear{};
    std::memcpy(&clear, reinterpret_cast<const void*>(value_address), ClearValueBytes);
    VideoCore::SubresourceRange range{};
    range.extent.levels = image.info.resources.levels;
    range.extent.layers = image.info.resources.layers;
    runtime.ClearImage(&image, range, clear);
    return true;
}

} // namespace Vulkan
