#pragma once

// Resource descriptors that test shaders read: plain T#s and V#s with an identity swizzle.

#include <cstdint>
#include <cstring>
#include <vector>

#include "video_core/amdgpu/resource.h"

namespace KelTest::Gcn {

// The T# of a `width` x `height` RGBA8 unorm 2D texture at `base`.
inline AmdGpu::Image Rgba8Tsharp(const void* base, u32 width, u32 height, u32 pitch,
                                 u64 tiling_index) {
    AmdGpu::Image tsharp{};
    tsharp.base_address = reinterpret_cast<u64>(base) >> 8;
    tsharp.data_format = static_cast<u64>(AmdGpu::DataFormat::Format8_8_8_8);
    tsharp.num_format = static_cast<u64>(AmdGpu::NumberFormat::Unorm);
    tsharp.width = width - 1;
    tsharp.height = height - 1;
    tsharp.pitch = pitch - 1;
    tsharp.dst_sel_x = 4;
    tsharp.dst_sel_y = 5;
    tsharp.dst_sel_z = 6;
    tsharp.dst_sel_w = 7;
    tsharp.tiling_index = tiling_index;
    tsharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    return tsharp;
}

// The same for a square texture.
inline AmdGpu::Image Rgba8Tsharp(const void* base, u32 size, u32 pitch, u64 tiling_index) {
    return Rgba8Tsharp(base, size, size, pitch, tiling_index);
}

// The V# of `records` elements of one format `stride` bytes apart at `base`.
inline AmdGpu::Buffer PlainVsharp(u64 base, u32 stride, u32 records, AmdGpu::DataFormat format,
                                  AmdGpu::NumberFormat number) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = base;
    sharp.stride = stride;
    sharp.num_records = records;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.data_format = static_cast<u32>(format);
    sharp.num_format = static_cast<u32>(number);
    return sharp;
}

// The V# of `records` float4 elements `stride` bytes apart at `base`, as a fetch shader reads.
inline AmdGpu::Buffer Float4Vsharp(const void* base, u32 stride, u32 records) {
    return PlainVsharp(reinterpret_cast<u64>(base), stride, records, AmdGpu::DataFormat::Format32_32_32_32,
                       AmdGpu::NumberFormat::Float);
}

// Words 1 to 3 of a raw 32-bit buffer descriptor of `bytes` bytes; the guest adds its address.
inline std::vector<u32> SharpTail(u32 bytes) {
    const AmdGpu::Buffer sharp =
        PlainVsharp(0, 0, bytes, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Uint);
    u32 words[4];
    std::memcpy(words, &sharp, sizeof(words));
    return {words[1], words[2], words[3]};
}

} // namespace KelTest::Gcn
