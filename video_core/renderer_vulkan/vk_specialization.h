#pragma once

#include <array>
#include <bit>
#include <span>
#include <string_view>

#include <emmintrin.h>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/descriptor_fault.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

// Defined by the resource pass; set once by the pipeline cache: compute buffers bind their stride
// at run time, so a stride
// change alone needs no new permutation.
extern bool dynamic_buffer_stride;

// What the code generated for one fetched vertex attribute depends on: the input's type (number
// class), the swizzle, the step rate, and the conversion applied to the value read. Uscaled and
// 32-bit unorm attributes are both read as integers but converted differently.
struct VsAttribSpecialization {
    u32 divisor;
    AmdGpu::NumberClass num_class;
    AmdGpu::CompMapping dst_select;
    AmdGpu::NumberConversion num_conversion;

    bool operator==(const VsAttribSpecialization&) const = default;
};

struct BufferSpecialization {
    u32 stride : 14;
    u32 is_formatted : 1;
    u32 swizzle_enable : 1;
    AmdGpu::DataFormat data_format : 6;
    AmdGpu::NumberFormat num_format : 4;
    AmdGpu::NumberConversion num_conversion : 3;
    u32 : 3;
    AmdGpu::CompMapping dst_select;
    u32 index_stride;
    u32 element_size;

    bool SameExceptStride(const BufferSpecialization& other) const;
    bool operator==(const BufferSpecialization& other) const;
};

struct ImageSpecialization {
    AmdGpu::ImageType type;
    bool is_integer;
    bool is_storage;
    bool is_srgb;
    AmdGpu::CompMapping dst_select;
    AmdGpu::NumberConversion num_conversion;
    u32 num_bindings;

    bool operator==(const ImageSpecialization&) const = default;
};

struct FMaskSpecialization {
    u32 width;
    u32 height;

    bool operator==(const FMaskSpecialization&) const = default;
};

struct SamplerSpecialization {
    bool force_unnormalized;
    bool force_degamma;

    bool operator==(const SamplerSpecialization&) const = default;
};

// What distinguishes two permutations of one program: the register state of its runtime info, the
// binding numbers it starts at, and the parts of its descriptors that change the generated code.
// A default-constructed specialisation has no Info and equals nothing.
struct StageSpecialization {
    static constexpr size_t InlineResources = 16;

    const Info* info{};
    RuntimeInfo runtime_info{};
    Backend::Bindings start{};
    // Bit n: resource binding n (buffers, then images, then fmasks) had a usable descriptor.
    std::array<u64, 2> bitset{};
    // A descriptor of this work holds a format pair that has no number conversion, or its fetch
    // shader cannot be served: the work is refused, and the permutation is kept apart from those
    // of valid descriptors.
    bool refused = false;
    boost::container::small_vector<VsAttribSpecialization, 8> vs_attribs;
    Gcn::FetchShaderData fetch_shader_data;
    boost::container::small_vector<BufferSpecialization, InlineResources> buffers;
    boost::container::small_vector<ImageSpecialization, InlineResources> images;
    boost::container::small_vector<FMaskSpecialization, 4> fmasks;
    boost::container::small_vector<SamplerSpecialization, InlineResources> samplers;

    StageSpecialization() = default;
    StageSpecialization(const Info& info, RuntimeInfo runtime_info, const Profile& profile,
                        Backend::Bindings start);
    StageSpecialization(StageSpecialization&&) noexcept = default;
    StageSpecialization& operator=(StageSpecialization&&) noexcept = default;

    bool operator==(const StageSpecialization& other) const;

private:
    void Refuse(AmdGpu::NumberFormat num_format, AmdGpu::DataFormat data_format);
    void Refuse(AmdGpu::DescriptorFault fault, std::string_view detail);
    bool Used(u32 binding) const {
        return (bitset[binding / 64] >> (binding % 64)) & 1;
    }
    void SetUsed(u32 binding) {
        if (binding < 128) {
            bitset[binding / 64] |= u64{1} << (binding % 64);
        }
    }
};

} // namespace Shader

namespace Vulkan {

// The pre-walker's view of a stage: its own copies of the user data and the flattened user data
// and its program base, over the resource lists and fetch-shader facts of the program's
// translation, which are fixed once translated. The program's Info itself is the command
// processor's to rewrite, so nothing here reads its user data or flattened buffer.
struct ScoutInfo {
    const Shader::Info& program;
    std::span<const u32> user_data;
    std::span<const u32> flat;
    VAddr pgm_base;

    // A descriptor through the user data, read through the memory manager: the pre-walker's
    // registers may point anywhere, and an unmapped descriptor reads as zero.
    AmdGpu::Buffer ReadUdReg(u32 ptr_index, u32 dword_offset) const;
};

// A cheap key over the descriptor bits a specialisation can depend on and the runtime info, for
// the permutation memo of a program.
u64 SpecializationKey(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                      const Shader::Backend::Bindings& bindings);
// The same from the runtime info's hash, RuntimeInfoHash.
u64 SpecializationKey(const Shader::Info& info, u64 runtime_info_hash,
                      const Shader::Backend::Bindings& bindings);
// The words the key hashes besides the runtime info's hash: the start bindings, the fetch
// shader's first words and the descriptor bits. Two stages of one program with the same words
// and the same runtime info have the same key.
using SpecializationWords = boost::container::small_vector<u32, 160>;
void SpecializationKeyWords(const Shader::Info& info, const Shader::Backend::Bindings& bindings,
                            SpecializationWords& words);
// Whether SpecializationKeyWords would give `words` now.
bool SameSpecializationKeyWords(const Shader::Info& info,
                                const Shader::Backend::Bindings& bindings,
                                const SpecializationWords& words);
// The XXH3-64 of the runtime info's bytes, as the key mixes it in.
u64 RuntimeInfoHash(const Shader::RuntimeInfo& runtime_info);

// Whether the vertex buffers the info's user data points at now still suit the permutation's
// vertex-attribute code. The memo key leaves vertex buffers out, so a memo hit asks this too.
bool VertexAttributesMatch(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                           const Shader::StageSpecialization& spec);

// The same over the pre-walker's view, with the same results for the same words.
u64 SpecializationKey(const ScoutInfo& view, const Shader::RuntimeInfo& runtime_info,
                      const Shader::Backend::Bindings& bindings);
u64 SpecializationKey(const ScoutInfo& view, u64 runtime_info_hash,
                      const Shader::Backend::Bindings& bindings);
void SpecializationKeyWords(const ScoutInfo& view, const Shader::Backend::Bindings& bindings,
                            SpecializationWords& words);
bool SameSpecializationKeyWords(const ScoutInfo& view, const Shader::Backend::Bindings& bindings,
                                const SpecializationWords& words);
bool VertexAttributesMatch(const ScoutInfo& view, const Shader::RuntimeInfo& runtime_info,
                           const Shader::StageSpecialization& spec);
// The key of a stage from the words SpecializationKeyWords gave for it and its runtime info's
// hash: what SpecializationKey gives for the stage.
u64 SpecializationKey(const SpecializationWords& words, u64 runtime_info_hash);

// The bits of a stage's user data that its key words read while its flattened user data are its
// user data and zeros: of each word the `exact` bits, and of the words in `zero_tested` whether
// they are zero. User data that differ from a stage's in no such bit give its key words, with
// the same start bindings and the same guest words behind the fetch shader's address.
struct SpecializationUserDataMask {
    std::array<u32, 16> exact{};
    u16 zero_tested{};
    // The runs of four words with any such bit, one bit each.
    u8 groups{};
    // All ones for each word of `zero_tested`, so that a run is compared in one pass.
    std::array<u32, 16> zero_words{};
};
// The mask of the program's key words; false when any user-data word may feed them, as the words
// its resource-table walker reads do.
bool SpecializationKeyMask(const Shader::Info& info, SpecializationUserDataMask& mask);
// Whether the two user data agree in every bit the mask names. In line, four words at a time:
// the pre-walk asks it for every stage whose user data changed.
inline bool SameUnderKeyMask(const SpecializationUserDataMask& mask, std::span<const u32, 16> a,
                             std::span<const u32, 16> b) {
    const auto load = [](const u32* words) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
    };
    const __m128i zero = _mm_setzero_si128();
    __m128i difference = zero;
    for (u32 groups = mask.groups; groups != 0; groups &= groups - 1) {
        const size_t i = static_cast<size_t>(std::countr_zero(groups)) * 4;
        const __m128i x = load(a.data() + i);
        const __m128i y = load(b.data() + i);
        const __m128i zeros_differ =
            _mm_xor_si128(_mm_cmpeq_epi32(x, zero), _mm_cmpeq_epi32(y, zero));
        const __m128i exact_differ =
            _mm_and_si128(_mm_xor_si128(x, y), load(mask.exact.data() + i));
        const __m128i zero_differ = _mm_and_si128(zeros_differ, load(mask.zero_words.data() + i));
        difference = _mm_or_si128(difference, _mm_or_si128(exact_differ, zero_differ));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi32(difference, zero)) == 0xFFFF;
}

// The texture-memo key of binding `index` of an image resource with this descriptor; never 0.
u64 TexMemoKey(const AmdGpu::Image& tsharp, u32 index, const Shader::ImageResource& resource);

// TexMemoKey of binding 0 of an image resource over some flattened user data, remembered for the
// last few descriptors it was asked about. A descriptor read by one run of flat words is known by
// those words and the resource's part of the key and of its reading (GetSharp): the key stands on
// them alone, so a remembered one never goes stale, and a draw that binds one of a few textures in
// turn finds its key without reading and hashing the descriptor again.
class TexMemoKeys {
public:
    u64 Key(std::span<const u32> flat, const Shader::ImageResource& resource);

private:
    // Two entries for each of 2^SetBits descriptor addresses' sets, the newer first.
    static constexpr u32 SetBits = 5;
    static constexpr u64 SignatureSet = u64{1} << 63;
    struct Entry {
        // The flat words, or the descriptor read by another recipe.
        std::array<u32, 8> words{};
        // The resource's part (TexMemoFlags and what GetSharp reads, or that the words are a
        // descriptor read), with SignatureSet: 0 in an empty entry.
        u64 resource{};
        u64 key{};
    };
    // The key of a descriptor read by another recipe than one run of flat words, and that of
    // words met for the first time: out of line, so that a key found saves no registers for them.
    [[gnu::noinline]] u64 KeyOfRead(std::span<const u32> flat,
                                    const Shader::ImageResource& resource);
    [[gnu::noinline]] u64 KeepRead(std::span<const u32> flat, const Shader::ImageResource& resource,
                                   __m128i low, __m128i high, u64 signature);
    std::array<Entry, 2>& SetOf(__m128i low, u64 signature);
    // The key remembered for these words and resource, or 0.
    u64 Find(__m128i low, __m128i high, u64 signature);
    u64 Keep(__m128i low, __m128i high, u64 signature, u64 key);

    std::array<std::array<Entry, 2>, 1u << SetBits> sets{};
};

} // namespace Vulkan
