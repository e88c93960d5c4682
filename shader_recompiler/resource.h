/*
 * Describes the resources a shader uses by how to find their descriptors, not by the descriptors
 * themselves. Each resource holds a SharpFetch recipe plus the facts needed to fix up and check
 * what it yields, and GetSharp runs the recipe against the current flat buffer. The records have a
 * fixed layout without pointers, and ResourceList keeps them in place with a count. The static
 * asserts pin sizes and offsets, so a reordered or resized member fails to compile.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/type.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

struct Info;

// Flat-buffer word index.
using SharpLocation = u16;

// Zero means SingleLoad, so a zeroed recipe is a usable one that reads from flat word 0. An
// unusable recipe has to be marked Invalid explicitly.
enum class SharpSummary : u8 {
    SingleLoad = 0,
    MultiLoad = 1,
    Invalid = 2,
};

// A fix-up applied to a fetched descriptor. 1-2 apply to buffers, 3 to images, 4-8 to samplers.
enum class SharpFetchPostOp : u8 {
    None = 0,
    BitwiseOrDw1WithImm = 1,
    OffsetByProgramBase = 2,
    ConvertCubeTo2DArray = 3,
    DisableAnisoIfSingleLod = 4,
    ForceRepeatXyzClamp = 5,
    ForceLastTexelXyClamp = 6,
    ClearAnisoRatioAndThreshold = 7,
    ForceUnnormalizedCoords = 8,
};

// How one descriptor of N words is assembled from the flat buffer and constant words.
template <typename Descriptor>
struct SharpFetch {
    static constexpr size_t NumWords = sizeof(Descriptor) / sizeof(u32);

    SharpSummary summary;
    // Read only by MultiLoad, for the words whose load_mask bit is clear.
    std::array<u32, NumWords> immediates;
    // SingleLoad uses only the first entry, as the start of the run; MultiLoad uses one entry for
    // each word it loads.
    std::array<u16, NumWords> offsets;
    // Bit i set means word i comes from the flat buffer. Eight bits limit a recipe to eight words,
    // the size of an image descriptor.
    u8 load_mask;

    // Compares every member, including entries the recipe does not use, so those must be filled
    // the same way for equal recipes to match.
    bool operator==(const SharpFetch&) const = default;

    // Writes the first Count words of the descriptor; false, with nothing written, when the
    // recipe is unusable or names a word outside the flat buffer.
    template <size_t Count = NumWords>
    bool Fetch(std::span<const u32> flat, Descriptor& out) const {
        static_assert(Count <= NumWords);
        if (summary == SharpSummary::SingleLoad) {
            // One run of flat words, the common recipe: its end is checked once and it is copied
            // whole.
            const size_t first = offsets[0];
            // With a start of 12 and four words, a flat buffer of 15 words fails and one of 16
            // passes.
            if (first + Count > flat.size()) {
                return false;
            }
            std::memcpy(static_cast<void*>(&out), flat.data() + first, Count * sizeof(u32));
            return true;
        }
        if (summary != SharpSummary::MultiLoad) {
            return false;
        }
        // Words are gathered here first, so a bad index found late leaves the output untouched.
        std::array<u32, Count> words{};
        for (size_t i = 0; i < Count; ++i) {
            const size_t index = offsets[i];
            // With a mask of 0b0111, words 0 to 2 are loaded and word 3 is the constant. The
            // offset of a constant word is never checked.
            if (((load_mask >> i) & 1) == 0) {
                words[i] = immediates[i];
            } else if (index < flat.size()) {
                words[i] = flat[index];
            } else {
                return false;
            }
        }
        std::memcpy(static_cast<void*>(&out), words.data(), Count * sizeof(u32));
        return true;
    }
};
static_assert(sizeof(SharpFetch<AmdGpu::Buffer>) == 32);
static_assert(sizeof(SharpFetch<AmdGpu::Image>) == 56);
static_assert(offsetof(SharpFetch<AmdGpu::Image>, offsets) == 36);
static_assert(offsetof(SharpFetch<AmdGpu::Image>, load_mask) == 52);

enum class BufferType : u8 {
    Guest = 0,
    Flatbuf = 1,
    BdaPagetable = 2,
    FaultBuffer = 3,
    GdsBuffer = 4,
    SharedMemory = 5,
    ClipPlanes = 6,
};

// DynamicIndex makes NumBindings count one binding for each mip level; the other modes take a
// single one.
enum class MipStorageFallbackMode : u16 {
    None = 0,
    DynamicIndex = 1,
    ConstantIndex = 2,
};

struct BufferResource {
    SharpFetch<AmdGpu::Buffer> sharp_fetch;
    // A mask of IR types, so several can be recorded at once.
    IR::Type used_types;
    BufferType buffer_type;
    bool is_written;
    bool is_formatted;
    SharpFetchPostOp post_op;
    // Used only with BitwiseOrDw1WithImm.
    u32 post_op_dw1_mask;

    // Buffers the host supplies (flat buffer, GDS, shared memory...) have no guest descriptor.
    bool IsSpecial() const noexcept {
        return buffer_type != BufferType::Guest;
    }

    AmdGpu::Buffer GetSharp(const Info& info) const;
    // The base matters only for OffsetByProgramBase.
    AmdGpu::Buffer GetSharp(std::span<const u32> flat, VAddr program_base) const;
};
static_assert(sizeof(BufferResource) == 44);
static_assert(offsetof(BufferResource, used_types) == 32);
static_assert(offsetof(BufferResource, buffer_type) == 36);
static_assert(offsetof(BufferResource, post_op) == 39);
static_assert(offsetof(BufferResource, post_op_dw1_mask) == 40);

struct ImageResource {
    SharpFetch<AmdGpu::Image> sharp_fetch;
    bool is_depth;
    bool is_atomic;
    bool is_array;
    bool is_written;
    // Selects the four-word descriptor, so GetSharp fetches half of the recipe's words.
    bool is_r128;
    u8 constant_mip_index;
    MipStorageFallbackMode mip_fallback_mode;
    SharpFetchPostOp post_op;

    AmdGpu::Image GetSharp(const Info& info) const;
    AmdGpu::Image GetSharp(std::span<const u32> flat) const;
    u32 NumBindings(const Info& info) const;
};
static_assert(sizeof(ImageResource) == 68);
static_assert(offsetof(ImageResource, is_depth) == 56);
static_assert(offsetof(ImageResource, is_r128) == 60);
static_assert(offsetof(ImageResource, constant_mip_index) == 61);
static_assert(offsetof(ImageResource, mip_fallback_mode) == 62);
static_assert(offsetof(ImageResource, post_op) == 64);

struct SamplerResource {
    SharpFetch<AmdGpu::Sampler> sharp_fetch;
    SharpFetchPostOp post_op;
    // Flat index of the image descriptor word that holds the mip levels, read only for
    // DisableAnisoIfSingleLod.
    SharpLocation post_op_tsharp_dw3_off;
    bool is_depth;

    AmdGpu::Sampler GetSharp(const Info& info) const;
    AmdGpu::Sampler GetSharp(std::span<const u32> flat) const;
};
static_assert(sizeof(SamplerResource) == 40);
static_assert(offsetof(SamplerResource, post_op) == 32);
static_assert(offsetof(SamplerResource, post_op_tsharp_dw3_off) == 34);
static_assert(offsetof(SamplerResource, is_depth) == 36);

// The FMask's 8-word image descriptor is read from the flat buffer directly.
struct FMaskResource {
    SharpLocation sharp_idx;
};
static_assert(sizeof(FMaskResource) == 2);

// A fixed-capacity list stored whole: its slots, then its element count.
template <typename T, size_t Capacity>
struct ResourceList {
    std::array<T, Capacity> slots;
    // Slots from this index on are not elements, whatever they contain.
    u64 count;

    static constexpr size_t capacity() noexcept {
        return Capacity;
    }
    size_t size() const noexcept {
        return static_cast<size_t>(count);
    }
    bool empty() const noexcept {
        return count == 0;
    }
    T* begin() noexcept {
        return slots.data();
    }
    T* end() noexcept {
        // Iteration stops at the count, not at the capacity.
        return slots.data() + count;
    }
    const T* begin() const noexcept {
        return slots.data();
    }
    const T* end() const noexcept {
        return slots.data() + count;
    }
    T& operator[](size_t index) noexcept {
        // The index is not checked against the count; it must be below size().
        return slots[index];
    }
    const T& operator[](size_t index) const noexcept {
        return slots[index];
    }
    T& back() noexcept {
        // The list must not be empty, since count - 1 would wrap around.
        return slots[count - 1];
    }
    void push_back(const T& value) {
        // The capacity is fixed, so a full list asserts instead of growing.
        ASSERT(count < Capacity);
        slots[count++] = value;
    }
    void clear() noexcept {
        // The slots keep their old contents until push_back overwrites them.
        count = 0;
    }
};

} // namespace Shader
