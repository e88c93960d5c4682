/*
 * Reduces a shader stage's descriptors and state to what tells its compiled variants apart.
 * StageSpecialization records these in full and compares them field by field; VisitKeyWords lays
 * out a shorter selection as words, which are stored, compared, or hashed together with the
 * runtime info's hash into a key. SpecializationKeyMask tells which user data bits that selection
 * reads. The key leaves out the vertex attributes' descriptors, so VertexAttributesMatch checks
 * those separately. The Info and ScoutInfo overloads share templates, which keeps their word order
 * the same. TexMemoKeys stands apart: it caches texture-memo keys by descriptor words, two entries
 * to a set.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include <emmintrin.h>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/assert.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/amdgpu/descriptor_fault.h"

#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_specialization.h"

namespace Shader {


namespace {

bool DynamicBufferStride(HwStage stage) {
    return dynamic_buffer_stride && stage == HwStage::Compute;
}

// An FMask descriptor from the flattened user data; a location past its end reads as null.
AmdGpu::Image FmaskSharp(std::span<const u32> flat, const FMaskResource& fmask) {
    AmdGpu::Image image{};
    // A descriptor takes eight words: with 32 words of flat data, index 24 is the last that is
    // read and 25 gives the zeroed image. Widening to size_t keeps a huge index from wrapping
    // round to a small sum.
    if (size_t{fmask.sharp_idx} + 8 <= flat.size()) {
        std::memcpy(&image, flat.data() + fmask.sharp_idx, sizeof(image));
    }
    return image;
}

// `View` is the Info or the pre-walker's view of it; either reads the descriptor from its own
// user data.
template <typename View>
VsAttribSpecialization VsAttribFor(const View& info, const RuntimeInfo& runtime_info,
                                   const Gcn::VertexAttribute& attribute) {
    using Step = Gcn::VertexAttribute::InstanceIdType;
    // Built both when a specialization is made and when AttributesMatch tests one against a later
    // draw, so a field added here takes part in both. A buffer without records gives the default
    // value, whatever its format words hold.
    VsAttribSpecialization spec{};
    const AmdGpu::Buffer sharp = attribute.GetSharp(info);
    if (sharp.num_records == 0) {
        return spec;
    }
    // The divisor is the number of instances that share one element: a step_rate_0 of 4 gives 4,
    // and Plain moves on with each instance. Other kinds keep the default.
    switch (attribute.instance_data) {
    case Step::OverStepRate0:
        spec.divisor = runtime_info.sw.vs.step_rate_0;
        break;
    case Step::OverStepRate1:
        spec.divisor = runtime_info.sw.vs.step_rate_1;
        break;
    case Step::Plain:
        spec.divisor = 1;
        break;
    default:
        break;
    }
    spec.num_class = AmdGpu::GetNumberClass(sharp.GetNumberFmt());
    spec.dst_select = sharp.DstSelect();
    spec.num_conversion =
        AmdGpu::GuestNumberConversion(sharp.GetRawNumberFmt(), sharp.GetRawDataFmt());
    return spec;
}

// Compares the parsed form, not the guest address: two copies of a fetch shader at different
// places are equal when their offset registers and attributes are. The four-iterator std::equal
// also returns false for lists of different length.
bool SameFetchShader(const Gcn::FetchShaderData& a, const Gcn::FetchShaderData& b) {
    return a.vertex_offset_sgpr == b.vertex_offset_sgpr &&
           a.instance_offset_sgpr == b.instance_offset_sgpr &&
           std::equal(a.attributes.begin(), a.attributes.end(), b.attributes.begin(),
                      b.attributes.end());
}

} // namespace

// Format fields count only for formatted buffers, and index stride and element size only for
// swizzled ones, just as the constructor fills them. Two raw, unswizzled buffers are therefore
// equal here whatever their guest formats are. A new field needs a place both here and in the
// constructor.
bool BufferSpecialization::SameExceptStride(const BufferSpecialization& other) const {
    if (is_formatted != other.is_formatted || swizzle_enable != other.swizzle_enable) {
        return false;
    }
    if (is_formatted &&
        (data_format != other.data_format || num_format != other.num_format ||
         !(dst_select == other.dst_select) || num_conversion != other.num_conversion)) {
        return false;
    }
    return !swizzle_enable ||
           (index_stride == other.index_stride && element_size == other.element_size);
}

bool BufferSpecialization::operator==(const BufferSpecialization& other) const {
    return stride == other.stride && SameExceptStride(other);
}

// Keeps a pointer to `info_`, which must outlive this object, but its own copy of the runtime
// info, which the tessellation step at the end may change. A refusal does not end the constructor:
// the remaining resources are still recorded.
StageSpecialization::StageSpecialization(const Info& info_, RuntimeInfo runtime_info_,
                                         const Profile&, Backend::Bindings start_)
    : info{&info_}, runtime_info{runtime_info_}, start{start_} {
    // The fetch shader's address and words are the guest's user data of this draw: one that
    // cannot be read, or that loads more attributes than the host's vertex input has, refuses
    // this work alone.
    std::string fetch_fault;
    // Other stages count as Absent, which is no fault and leaves the attributes empty.
    const Gcn::FetchShaderParse fetch =
        info_.sw_stage == SwStage::Vertex
            ? Gcn::TryParseFetchShader(info_, fetch_shader_data, &fetch_fault)
            : Gcn::FetchShaderParse::Absent;
    if (fetch == Gcn::FetchShaderParse::Malformed) {
        Refuse(AmdGpu::DescriptorFault::FetchShader,
               fmt::format("shader {:#x}: {}", info_.pgm_hash, fetch_fault));
    } else if (fetch == Gcn::FetchShaderParse::Parsed) {
        for (const Gcn::VertexAttribute& attribute : fetch_shader_data.attributes) {
            // One entry per attribute, in the same order, null buffers included: AttributesMatch
            // pairs the two lists by index.
            vs_attribs.push_back(VsAttribFor(info_, runtime_info, attribute));
            const AmdGpu::Buffer sharp = attribute.GetSharp(info_);
            // Only a buffer with records is checked for its format, since the format bits of a
            // null one are not used.
            if (sharp.num_records != 0 &&
                !AmdGpu::HasNumberConversion(sharp.GetRawNumberFmt(), sharp.GetRawDataFmt())) {
                Refuse(sharp.GetRawNumberFmt(), sharp.GetRawDataFmt());
            }
        }
    }
    // Numbers the resources across the three loops below: buffers first, then images, then FMasks.
    // Null ones take a number too, so with two buffers the first image is number 2 whether or not
    // either buffer is bound. operator== relies on this numbering.
    u32 binding = 0;
    for (const BufferResource& resource : info_.buffers) {
        BufferSpecialization& spec = buffers.emplace_back();
        // Clears the bytes of the whole entry, so what a null, unformatted or unswizzled buffer
        // leaves unset is zero and not left-over memory.
        std::memset(static_cast<void*>(&spec), 0, sizeof(spec));
        const AmdGpu::Buffer sharp = resource.GetSharp(info_);
        if (sharp.num_records != 0) {
            SetUsed(binding);
            spec.stride = sharp.GetStride();
            spec.is_formatted = resource.is_formatted;
            spec.swizzle_enable = sharp.swizzle_enable;
            // The format words of a raw buffer are neither recorded nor checked, so an unknown
            // format there does not refuse the work.
            if (resource.is_formatted) {
                spec.data_format = sharp.GetDataFmt();
                spec.num_format = sharp.GetNumberFmt();
                spec.dst_select = sharp.DstSelect();
                if (AmdGpu::HasNumberConversion(sharp.GetRawNumberFmt(), sharp.GetRawDataFmt())) {
                    spec.num_conversion = sharp.GetNumberConversion();
                } else {
                    Refuse(sharp.GetRawNumberFmt(), sharp.GetRawDataFmt());
                }
            }
            if (sharp.swizzle_enable) {
                spec.index_stride = sharp.GetIndexStride();
                spec.element_size = sharp.GetElementSize();
            }
        }
        ++binding;
    }
    for (const ImageResource& resource : info_.images) {
        ImageSpecialization& spec = images.emplace_back();
        std::memset(static_cast<void*>(&spec), 0, sizeof(spec));
        const AmdGpu::Image sharp = resource.GetSharp(info_);
        if (sharp.base_address != 0) {
            SetUsed(binding);
            spec.type = sharp.GetViewType(resource.is_array);
            spec.is_integer = AmdGpu::IsInteger(sharp.GetNumberFmt());
            spec.is_storage = resource.is_written;
            // The two kinds keep different things: a written image its component order, a sampled
            // one whether it is sRGB. The field of the other kind stays zero.
            if (resource.is_written) {
                spec.dst_select = sharp.DstSelect();
            } else {
                spec.is_srgb = sharp.GetNumberFmt() == AmdGpu::NumberFormat::Srgb;
            }
            if (AmdGpu::HasNumberConversion(sharp.GetRawNumberFmt(), sharp.GetRawDataFmt())) {
                spec.num_conversion = sharp.GetNumberConversion();
            } else {
                Refuse(sharp.GetRawNumberFmt(), sharp.GetRawDataFmt());
            }
            // An image can have several bindings, yet it takes one number in the count above,
            // because the used bits stand for resources and not for bindings.
            spec.num_bindings = resource.NumBindings(info_);
        }
        ++binding;
    }
    for (const FMaskResource& resource : info_.fmasks) {
        FMaskSpecialization& spec = fmasks.emplace_back();
        spec = {};
        const AmdGpu::Image sharp = FmaskSharp(info_.FlatUserData(), resource);
        if (sharp.base_address != 0) {
            SetUsed(binding);
            // The size itself is part of the specialization, so FMasks of 1920x1080 and 1280x720
            // need separate ones. VisitKeyWords adds the descriptor's third word for the same
            // reason.
            spec.width = static_cast<u32>(sharp.width);
            spec.height = static_cast<u32>(sharp.height);
        }
        ++binding;
    }
    for (const SamplerResource& resource : info_.samplers) {
        SamplerSpecialization& spec = samplers.emplace_back();
        spec = {};
        const AmdGpu::Sampler sharp = resource.GetSharp(info_);
        // A sampler is null only when both of its raw halves are zero. Samplers take no number and
        // no used bit; operator== compares their whole list.
        if (sharp.raw0 != 0 || sharp.raw1 != 0) {
            spec.force_unnormalized = sharp.force_unnormalized;
            spec.force_degamma = sharp.force_degamma;
        }
    }
    // A tessellation stage's strides come from the guest's constants, not from its registers: a
    // module made for other strides addresses other control points, so they key the module too.
    if ((info_.sw_stage == SwStage::TessellationControl ||
         info_.sw_stage == SwStage::TessellationEval) &&
        info_.tess_consts_dword_offset >= 0) {
        // Changes only this object's copy of the runtime info; the caller's stays as it was
        // passed. As operator== compares that copy, a change of the constants makes two
        // specializations differ.
        TessellationDataConstantBuffer constants{};
        info_.ReadTessConstantBuffer(constants);
        runtime_info.InitFromTessConstants(constants);
    }
}

// Turns the format pair into the detail text and passes it on, so the flag is set in one place
// only. The formats are printed as numbers, which also works for values without a name.
void StageSpecialization::Refuse(AmdGpu::NumberFormat num_format, AmdGpu::DataFormat data_format) {
    Refuse(AmdGpu::DescriptorFault::NumberConversion,
           fmt::format("shader {:#x}, num_format={}, data_format={}", info->pgm_hash,
                       static_cast<u32>(num_format), static_cast<u32>(data_format)));
}

// Marks the specialization and reports the reason; nothing here clears the flag again. Several
// faults in one stage each give a report.
void StageSpecialization::Refuse(AmdGpu::DescriptorFault fault, std::string_view detail) {
    refused = true;
    AmdGpu::ReportDescriptorFault(fault, detail);
}

// Goes from the cheap or decisive tests to the per-resource ones. Without an Info on both sides
// the answer is false, so a default-made object does not even equal itself. A refused
// specialization can equal only another refused one.
bool StageSpecialization::operator==(const StageSpecialization& other) const {
    if (other.info == nullptr || info == nullptr || refused != other.refused) {
        return false;
    }
    // The runtime info is compared byte by byte, the same view RuntimeInfoHash takes of it, so any
    // padding must hold equal bytes as well.
    if (vs_attribs != other.vs_attribs ||
        std::memcmp(&runtime_info, &other.runtime_info, sizeof(runtime_info)) != 0 ||
        !SameFetchShader(fetch_shader_data, other.fetch_shader_data)) {
        return false;
    }
    if (fmasks != other.fmasks) {
        return false;
    }
    // With none of these three kinds on this side, the start bindings below are not compared:
    // stages that differ only there are equal.
    if (buffers.empty() && images.empty() && samplers.empty()) {
        return true;
    }
    if (start.unified != other.start.unified || start.buffer != other.start.buffer) {
        return false;
    }
    // With dynamic strides, two compute stages whose buffers have strides of 16 and 32 share one
    // specialization; for other stages the stride keeps them apart.
    const bool dynamic_stride = DynamicBufferStride(info->hw_stage);
    for (u32 i = 0; i < buffers.size(); ++i) {
        // A slot whose descriptor was null on this side is skipped, so what the other side holds
        // there does not count.
        if (!Used(i)) {
            continue;
        }
        const bool same = dynamic_stride ? buffers[i].SameExceptStride(other.buffers[i])
                                         : buffers[i] == other.buffers[i];
        if (!same) {
            return false;
        }
    }
    for (u32 j = 0; j < images.size(); ++j) {
        // Image numbers follow the buffers', as the constructor gave them: with three buffers,
        // image 0 is number 3.
        if (Used(static_cast<u32>(buffers.size()) + j) && !(images[j] == other.images[j])) {
            return false;
        }
    }
    return samplers == other.samplers;
}

} // namespace Shader

namespace Vulkan {

namespace {

// What the key and the vertex-attribute check read of a stage, for the Info and for the
// pre-walker's view of it.
const Shader::Info& ProgramOf(const Shader::Info& info) {
    return info;
}
const Shader::Info& ProgramOf(const ScoutInfo& view) {
    return view.program;
}
std::span<const u32> UserDataOf(const Shader::Info& info) {
    return info.UserData();
}
std::span<const u32> UserDataOf(const ScoutInfo& view) {
    return view.user_data;
}
std::span<const u32> FlatOf(const Shader::Info& info) {
    return info.FlatUserData();
}
std::span<const u32> FlatOf(const ScoutInfo& view) {
    return view.flat;
}
// Among the descriptors VisitKeyWords reads, only the buffers' need the program base.
VAddr BaseOf(const Shader::Info& info) {
    return info.ProgramBase();
}
VAddr BaseOf(const ScoutInfo& view) {
    return view.pgm_base;
}

// Hands the words the key hashes besides the runtime info to `sink`: their number first
// (`Size`, which may refuse it), then the words in order (`Put`, and `PutGuest` for a run read
// from guest memory).
template <typename View, typename Sink>
void VisitKeyWords(const View& view, const Shader::Backend::Bindings& bindings, Sink& sink) {
    // The order here is the key's layout for storing and comparing alike. Changing which bits are
    // read calls for the same change in SpecializationKeyMask, which describes them a second time.
    const Shader::Info& info = ProgramOf(view);
    const std::span<const u32> flat = FlatOf(view);
    const std::span<const u32> user_data = UserDataOf(view);
    // The address takes two registers and both must lie in the user data: with 16 words, a base of
    // 14 is read and one of 15 leaves the fetch words out.
    const bool fetch = info.has_fetch_shader &&
                       size_t{info.fetch_shader_sgpr_base} + 1 < user_data.size();
    u64 fetch_address = 0;
    u64 fetch_bytes = 0;
    if (fetch) {
        // The fetch shader's first words, never past its page. The address comes from the
        // guest's user data, so it is read through the memory manager: unmapped reads as zero.
        fetch_address = u64{user_data[info.fetch_shader_sgpr_base]} |
                        (u64{user_data[info.fetch_shader_sgpr_base + 1]} << 32);
        // At most 192 bytes, or 48 words, which is also the size of the buffer in CompareKeyWords.
        // Near a page's end it is less: at page offset 4050 there are 46 bytes left, rounded down
        // to 44, or 11 words.
        fetch_bytes = std::min<u64>(4096 - (fetch_address % 4096), 192) / 4 * 4;
    }
    // This sum must equal the number of words put below, and it changes with them. Two buffers,
    // one image and one sampler without a fetch shader give 2 + 6 + 5 + 1 = 14.
    if (!sink.Size(2 + (fetch ? 2 + fetch_bytes / 4 : 0) + 3 * info.buffers.size() +
                   5 * info.images.size() + 2 * info.fmasks.size() + info.samplers.size())) {
        return;
    }
    sink.Put(bindings.unified);
    sink.Put(bindings.buffer);
    if (fetch) {
        sink.Put(static_cast<u32>(fetch_address));
        sink.Put(static_cast<u32>(fetch_address >> 32));
        sink.PutGuest(fetch_address, static_cast<u32>(fetch_bytes / 4));
    }
    // Compute buffers bind their stride dynamically, so the stride bits stay out of the key.
    const u32 buffer_mask =
        Shader::dynamic_buffer_stride && info.sw_stage == Shader::SwStage::Compute ? 0xC000FF00u
                                                                                    : 0xFFFFFF00u;
    for (const Shader::BufferResource& resource : info.buffers) {
        const AmdGpu::Buffer sharp = resource.GetSharp(flat, BaseOf(view));
        // The record count enters only as null or not, so buffers of 100 and 200 records share a
        // key. The other two words go in even for a null buffer, which keeps the number of words
        // fixed by the Info and the fetch part.
        sink.Put(sharp.num_records != 0 ? 1 : 0);
        sink.Put(sharp.raw[1] & buffer_mask);
        sink.Put(sharp.raw[3]);
    }
    for (const Shader::ImageResource& resource : info.images) {
        const AmdGpu::Image sharp = resource.GetSharp(flat);
        sink.Put(sharp.base_address != 0 ? 1 : 0);
        // Drops the low six bits, the upper part of the address, so that the same kind of texture
        // elsewhere in memory keeps its key.
        sink.Put(sharp.raw[1] & 0xFFFFFFC0u);
        sink.Put(sharp.raw[3]);
        sink.Put(sharp.raw[4]);
        sink.Put(sharp.raw[5]);
    }
    for (const Shader::FMaskResource& resource : info.fmasks) {
        const AmdGpu::Image sharp = Shader::FmaskSharp(flat, resource);
        sink.Put(sharp.base_address != 0 ? 1 : 0);
        sink.Put(sharp.raw[2]);
    }
    for (const Shader::SamplerResource& resource : info.samplers) {
        const AmdGpu::Sampler sharp = resource.GetSharp(flat);
        // Keeps bits 15 and 20 alone: samplers that differ in other bits, such as their filters,
        // get the same word.
        sink.Put(static_cast<u32>(sharp.raw0) & 0x00108000u);
    }
    sink.End();
}

// The count is in words, the copy in bytes: 48 words copy 192 bytes. `out` must have room for all
// of them.
void ReadGuestWords(u64 address, u32* out, u32 count) {
    Common::Singleton<Core::MemoryManager>::Instance()->CopySparseMemory(
        address, reinterpret_cast<u8*>(out), size_t{count} * sizeof(u32));
}

// Stores the words, sized once and filled in place: this runs for every stage of every draw.
struct StoreKeyWords {
    SpecializationWords& words;
    u32* out{};

    bool Size(size_t count) {
        // default_init leaves the new words unset, which saves clearing them; each must then be
        // written before the list is used.
        words.resize(count, boost::container::default_init);
        out = words.data();
        return true;
    }
    void Put(u32 word) {
        *out++ = word;
    }
    void PutGuest(u64 address, u32 count) {
        ReadGuestWords(address, out, count);
        out += count;
    }
    void End() {
        // Catches a mismatch between the announced size and the words put, which would leave unset
        // words in the key or write past the end.
        ASSERT(out == words.data() + words.size());
    }
};

// Compares the words with stored ones as they come, without storing them.
struct CompareKeyWords {
    const SpecializationWords& words;
    size_t at{};
    u32 difference{};
    // Stays false when Size refuses the count, because the visit then returns before End.
    bool same{};

    bool Size(size_t count) {
        // Equal counts are also what keeps the index in Put inside the stored words.
        return count == words.size();
    }
    void Put(u32 word) {
        // Gathers the differing bits without a branch per word; one difference anywhere leaves the
        // result nonzero until End.
        difference |= word ^ words[at++];
    }
    void PutGuest(u64 address, u32 count) {
        // Guest words need a local copy first, as there is no list to fill here. The largest run
        // VisitKeyWords asks for is 48 words.
        std::array<u32, 48> run;
        ASSERT(count <= run.size());
        ReadGuestWords(address, run.data(), count);
        for (u32 i = 0; i < count; ++i) {
            Put(run[i]);
        }
    }
    void End() {
        same = difference == 0;
    }
};

template <typename View>
void GatherKeyWords(const View& view, const Shader::Backend::Bindings& bindings,
                    SpecializationWords& words) {
    StoreKeyWords sink{words};
    VisitKeyWords(view, bindings, sink);
}

template <typename View>
bool SameKeyWords(const View& view, const Shader::Backend::Bindings& bindings,
                  const SpecializationWords& words) {
    CompareKeyWords sink{words};
    VisitKeyWords(view, bindings, sink);
    return sink.same;
}

// The one place where words become a key, so a key made from stored words equals one gathered on
// the spot from the same state.
u64 KeyOfWords(const SpecializationWords& words, u64 runtime_info_hash) {
    const u64 words_hash = XXH3_64bits(words.data(), words.size() * sizeof(u32));
    return HashCombine(words_hash, runtime_info_hash);
}

template <typename View>
u64 KeyOf(const View& view, u64 runtime_info_hash,
          const Shader::Backend::Bindings& bindings) {
    SpecializationWords words;
    GatherKeyWords(view, bindings, words);
    return KeyOfWords(words, runtime_info_hash);
}

// Adds to `mask` what VisitKeyWords reads of the user data through one descriptor's recipe:
// `bits[k]` of the word that gives the descriptor's word k, and whether it is zero where bit k of
// `zero_tested` is set. Flattened user data past the user data are zeros, and a recipe whose
// words do not fit reads none: neither depends on the user data.
template <typename Descriptor>
void MaskRecipe(const Shader::SharpFetch<Descriptor>& fetch, u32 flat_size,
                std::span<const u32> bits, u32 zero_tested, SpecializationUserDataMask& mask) {
    // Only words that are both flattened and user data can be marked, hence the smaller of the two
    // sizes.
    const size_t user_words = std::min<size_t>(flat_size, mask.exact.size());
    for (size_t k = 0; k < bits.size(); ++k) {
        size_t index = 0;
        // A single load takes consecutive words: from offset 4, descriptor word 3 is user data
        // word 7. A multi-load names an offset for each word and skips those whose load_mask bit
        // is clear.
        if (fetch.summary == Shader::SharpSummary::SingleLoad) {
            index = size_t{fetch.offsets[0]} + k;
        } else if (fetch.summary == Shader::SharpSummary::MultiLoad &&
                   ((fetch.load_mask >> k) & 1) != 0) {
            index = fetch.offsets[k];
        } else {
            continue;
        }
        if (index < user_words) {
            // Bits are added with OR because several descriptors may read the same user data word,
            // each needing different bits of it.
            mask.exact[index] |= bits[k];
            if (((zero_tested >> k) & 1) != 0) {
                mask.zero_tested |= static_cast<u16>(1u << index);
            }
        }
    }
}

template <typename View>
bool AttributesMatch(const View& view, const Shader::RuntimeInfo& runtime_info,
                     const Shader::StageSpecialization& spec) {
    // Other stages have no vertex attributes, so there is nothing that could differ.
    if (ProgramOf(view).sw_stage != Shader::SwStage::Vertex) {
        return true;
    }
    // Takes the attribute list from the specialization and does not parse the fetch shader again.
    // The result therefore means something only when the draw uses the same fetch shader.
    const auto& attributes = spec.fetch_shader_data.attributes;
    if (attributes.size() != spec.vs_attribs.size()) {
        return false;
    }
    for (size_t i = 0; i < attributes.size(); ++i) {
        if (!(Shader::VsAttribFor(view, runtime_info, attributes[i]) == spec.vs_attribs[i])) {
            return false;
        }
    }
    return true;
}

// The resource's part of its texture-memo key.
u32 TexMemoFlags(const Shader::ImageResource& resource) {
    // Each field has its own bits: a written array image with constant mip index 3 and fallback
    // mode 0 gives 2 + 4 + 0x30000 = 0x30006.
    return u32{resource.is_depth} | u32{resource.is_array} << 1 | u32{resource.is_written} << 2 |
           static_cast<u32>(resource.mip_fallback_mode) << 8 |
           u32{resource.constant_mip_index} << 16;
}

// Four words of a descriptor or of flat user data, at any alignment.
__m128i Load4(const void* words) {
    return _mm_loadu_si128(static_cast<const __m128i*>(words));
}

} // namespace

u64 TexMemoKey(const AmdGpu::Image& tsharp, u32 index, const Shader::ImageResource& resource) {
    struct {
        std::array<u8, 32> sharp;
        u32 index;
        u32 flags;
    } record{};
    // 32 + 4 + 4 bytes leave no padding, so every hashed byte is one that was set.
    static_assert(sizeof(record) == 40);
    std::memcpy(record.sharp.data(), &tsharp, 32);
    record.index = index;
    record.flags = TexMemoFlags(resource);
    // Setting the lowest bit makes the key nonzero, which lets Find return 0 for a miss.
    return XXH3_64bits(&record, sizeof(record)) | 1;
}

[[gnu::always_inline]] inline std::array<TexMemoKeys::Entry, 2>& TexMemoKeys::SetOf(
    __m128i low, u64 signature) {
    // Textures differ first in their address, the descriptor's first two words.
    const u64 address = static_cast<u64>(_mm_cvtsi128_si64(low));
    // The multiplication spreads the address over the upper bits, and the shift keeps the top
    // SetBits of them, so the index is below 2 to the power SetBits. Find and Keep both come
    // through here and so agree on the set.
    return sets[((address ^ signature) * 0x9E3779B97F4A7C15ULL) >> (64 - SetBits)];
}

[[gnu::always_inline]] inline u64 TexMemoKeys::Find(__m128i low, __m128i high, u64 signature) {
    const std::array<Entry, 2>& set = SetOf(low, signature);
    for (const Entry& entry : set) {
        const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(low, Load4(entry.words.data())),
                                           _mm_cmpeq_epi32(high, Load4(entry.words.data() + 4)));
        // The byte mask is 0xFFFF only when all eight words agree. The signature must agree too,
        // since the same descriptor read for another use has another key.
        if (entry.resource == signature && _mm_movemask_epi8(same) == 0xFFFF) {
            return entry.key;
        }
    }
    return 0;
}

// The fast path looks up the descriptor's words as they lie in the flat data, so a hit needs
// neither GetSharp nor a hash. The result equals TexMemoKey of the descriptor GetSharp gives, with
// index 0.
u64 TexMemoKeys::Key(std::span<const u32> flat, const Shader::ImageResource& resource) {
    const Shader::SharpFetch<AmdGpu::Image>& fetch = resource.sharp_fetch;
    const size_t first = fetch.offsets[0];
    const size_t count = resource.is_r128 ? 4 : 8;
    // Descriptors put together from several loads, or reaching past the flat data, have no run of
    // words to look up and take the slower path.
    if (fetch.summary != Shader::SharpSummary::SingleLoad || first + count > flat.size())
        [[unlikely]] {
        return KeyOfRead(flat, resource);
    }
    // Beside the key's flags, what GetSharp reads of the resource.
    const u64 signature = u64{TexMemoFlags(resource)} | u64{resource.is_r128} << 32 |
                          u64{static_cast<u8>(resource.post_op)} << 40 | SignatureSet;
    const u32* const words = flat.data() + first;
    const __m128i low = Load4(words);
    // A four-word descriptor must not read the words after it, which belong to something else;
    // zeros stand in. Bit 32 of the signature keeps it apart from an eight-word one that ends in
    // zeros.
    const __m128i high = count == 8 ? Load4(words + 4) : _mm_setzero_si128();
    const u64 key = Find(low, high, signature);
    return key != 0 ? key : KeepRead(flat, resource, low, high, signature);
}

u64 TexMemoKeys::KeepRead(std::span<const u32> flat, const Shader::ImageResource& resource,
                          __m128i low, __m128i high, u64 signature) {
    // Files the key under the raw words, but computes it from the descriptor with its fix-ups
    // applied.
    return Keep(low, high, signature, TexMemoKey(resource.GetSharp(flat), 0, resource));
}

u64 TexMemoKeys::KeyOfRead(std::span<const u32> flat, const Shader::ImageResource& resource) {
    const AmdGpu::Image read = resource.GetSharp(flat);
    const __m128i low = Load4(&read);
    const __m128i high = Load4(reinterpret_cast<const u32*>(&read) + 4);
    // Here the words are those GetSharp returned, so its inputs are not needed in the signature.
    // Bit 48 marks such entries, so that they do not answer for raw words of the fast path.
    const u64 signature = u64{TexMemoFlags(resource)} | u64{1} << 48 | SignatureSet;
    const u64 key = Find(low, high, signature);
    return key != 0 ? key : Keep(low, high, signature, TexMemoKey(read, 0, resource));
}

// Expects that Find has just missed; storing an entry that is already there would fill both places
// with it.
u64 TexMemoKeys::Keep(__m128i low, __m128i high, u64 signature, u64 key) {
    std::array<Entry, 2>& set = SetOf(low, signature);
    // The newest entry goes first and the former first moves to second place, dropping the older
    // one. A hit does not reorder them, so it is age and not use that decides.
    set[1] = set[0];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(set[0].words.data()), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(set[0].words.data() + 4), high);
    set[0].resource = signature;
    set[0].key = key;
    return key;
}

// Gives the descriptor either straight from the user data, when `ptr_index` is Max, or from guest
// memory through a pointer held in two registers. `dword_offset` counts words in both cases:
// offset 8 behind a pointer is 32 bytes on.
AmdGpu::Buffer ScoutInfo::ReadUdReg(u32 ptr_index, u32 dword_offset) const {
    AmdGpu::Buffer buffer{};
    if (ptr_index == static_cast<u32>(Shader::IR::ScalarReg::Max)) {
        // Registers outside the user data name no descriptor.
        if (size_t{dword_offset} + 4 > user_data.size()) {
            // The record count stays zero, which VsAttribFor takes as no buffer.
            buffer.base_address = 1;
            return buffer;
        }
        std::memcpy(static_cast<void*>(&buffer), &user_data[dword_offset], sizeof(buffer));
        return buffer;
    }
    if (size_t{ptr_index} + 2 > user_data.size()) {
        buffer.base_address = 1;
        return buffer;
    }
    constexpr u64 PointerMask = (u64{1} << 48) - 1;
    // The low word comes first; bits 48 and up of the second register are not part of the address
    // and are cut off.
    const u64 pointer = (u64{user_data[ptr_index]} | (u64{user_data[ptr_index + 1]} << 32)) &
                        PointerMask;
    Common::Singleton<Core::MemoryManager>::Instance()->CopySparseMemory(
        pointer + u64{dword_offset} * 4, reinterpret_cast<u8*>(&buffer), sizeof(buffer));
    return buffer;
}

u64 RuntimeInfoHash(const Shader::RuntimeInfo& runtime_info) {
    // Hashes the object's raw bytes, so equal settings give equal hashes only if any padding is
    // equal too.
    return XXH3_64bits(&runtime_info, sizeof(runtime_info));
}

u64 SpecializationKey(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                      const Shader::Backend::Bindings& bindings) {
    return KeyOf(info, RuntimeInfoHash(runtime_info), bindings);
}

// For callers that already hold the runtime info's hash, which spares hashing the structure again.
u64 SpecializationKey(const Shader::Info& info, u64 runtime_info_hash,
                      const Shader::Backend::Bindings& bindings) {
    return KeyOf(info, runtime_info_hash, bindings);
}

void SpecializationKeyWords(const Shader::Info& info, const Shader::Backend::Bindings& bindings,
                            SpecializationWords& words) {
    GatherKeyWords(info, bindings, words);
}

// Covers only the visited words. The runtime info is not among them, so equality here does not yet
// mean an equal key.
bool SameSpecializationKeyWords(const Shader::Info& info,
                                const Shader::Backend::Bindings& bindings,
                                const SpecializationWords& words) {
    return SameKeyWords(info, bindings, words);
}

void SpecializationKeyWords(const ScoutInfo& view, const Shader::Backend::Bindings& bindings,
                            SpecializationWords& words) {
    GatherKeyWords(view, bindings, words);
}

bool SameSpecializationKeyWords(const ScoutInfo& view, const Shader::Backend::Bindings& bindings,
                                const SpecializationWords& words) {
    return SameKeyWords(view, bindings, words);
}

u64 SpecializationKey(const SpecializationWords& words, u64 runtime_info_hash) {
    return KeyOfWords(words, runtime_info_hash);
}

bool SpecializationKeyMask(const Shader::Info& info, SpecializationUserDataMask& mask) {
    // Cleared first, so after a false return the mask is empty, which says nothing about what the
    // key reads.
    mask = {};
    if (info.srt_info.walker_func != nullptr) {
        return false;
    }
    constexpr u32 All = ~0u;
    const u32 flat_size = info.srt_info.flattened_bufsize_dw;
    // Only the pointer is covered. The words it leads to, which the key also holds, are in guest
    // memory and can change while the user data stay the same.
    if (info.has_fetch_shader && size_t{info.fetch_shader_sgpr_base} + 1 < mask.exact.size()) {
        mask.exact[info.fetch_shader_sgpr_base] = All;
        mask.exact[info.fetch_shader_sgpr_base + 1] = All;
    }
    // The key reads whether a buffer holds records, the stride and swizzle bits of its second
    // word and its format word; the address only moves through an offset by the program base,
    // which never carries out of its 40 bits. The compute stride bits are read as any others.
    static constexpr std::array<u32, 4> BufferBits{0, 0xFFFFFF00u, 0, All};
    for (const Shader::BufferResource& resource : info.buffers) {
        // 0b0100 picks word 2, the record count: going from 100 to 200 records leaves the key
        // alone, going to 0 does not.
        MaskRecipe(resource.sharp_fetch, flat_size, BufferBits, 0b0100, mask);
    }
    // Of an image, whether its address is zero, which with its whole second word is whether the
    // first word is; the later words decide its type, the null image and the 4-word pitch.
    static constexpr std::array<u32, 8> ImageBits{0, All, All, All, All, All, All, All};
    for (const Shader::ImageResource& resource : info.images) {
        // 0b0001 picks the first address word, tested only for zero. A four-word descriptor marks
        // just its first four words.
        MaskRecipe(resource.sharp_fetch, flat_size,
                   std::span<const u32>(ImageBits).first(resource.is_r128 ? 4 : 8), 0b0001, mask);
    }
    const size_t user_words = std::min<size_t>(flat_size, mask.exact.size());
    for (const Shader::FMaskResource& resource : info.fmasks) {
        for (size_t k = 0; k < 8; ++k) {
            const size_t index = size_t{resource.sharp_idx} + k;
            if (index < user_words) {
                // ImageBits[0] is zero, so the first word adds no exact bits and is marked only as
                // tested for zero.
                mask.exact[index] |= ImageBits[k];
                if (k == 0) {
                    mask.zero_tested |= static_cast<u16>(1u << index);
                }
            }
        }
    }
    // Fix-ups write sampler fields from the sampler's words and the mip levels of an image.
    static constexpr std::array<u32, 4> SamplerBits{All, All, All, All};
    for (const Shader::SamplerResource& resource : info.samplers) {
        MaskRecipe(resource.sharp_fetch, flat_size, SamplerBits, 0, mask);
        // This fix-up also depends on the fourth word of an image descriptor, which is outside the
        // sampler's own words and has to be marked separately.
        if (resource.post_op == Shader::SharpFetchPostOp::DisableAnisoIfSingleLod &&
            resource.post_op_tsharp_dw3_off < user_words) {
            mask.exact[resource.post_op_tsharp_dw3_off] = All;
        }
    }
    for (size_t i = 0; i < mask.exact.size(); ++i) {
        // Widens each bit to a whole word and notes which groups of four words matter at all: user
        // data word 5 sets bit 1 of `groups`, and a group with its bit clear can be skipped.
        const bool zero_tested = ((mask.zero_tested >> i) & 1) != 0;
        mask.zero_words[i] = zero_tested ? All : 0;
        if (mask.exact[i] != 0 || zero_tested) {
            mask.groups |= static_cast<u8>(1u << (i / 4));
        }
    }
    return true;
}

u64 SpecializationKey(const ScoutInfo& view, const Shader::RuntimeInfo& runtime_info,
                      const Shader::Backend::Bindings& bindings) {
    return KeyOf(view, RuntimeInfoHash(runtime_info), bindings);
}

u64 SpecializationKey(const ScoutInfo& view, u64 runtime_info_hash,
                      const Shader::Backend::Bindings& bindings) {
    return KeyOf(view, runtime_info_hash, bindings);
}

// Complements the key, which holds the fetch shader's words but not the vertex buffers'
// descriptors: a changed buffer format or step rate shows up here.
bool VertexAttributesMatch(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                           const Shader::StageSpecialization& spec) {
    return AttributesMatch(info, runtime_info, spec);
}

bool VertexAttributesMatch(const ScoutInfo& view, const Shader::RuntimeInfo& runtime_info,
                           const Shader::StageSpecialization& spec) {
    return AttributesMatch(view, runtime_info, spec);
}

} // namespace Vulkan
