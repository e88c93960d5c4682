/*
 * Turns pipeline keys, shader metadata and SPIR-V into byte records for the cache database, and
 * reads the keys and metadata back. Records carry no field tags, so a reader has to take values in
 * the order and width in which its writer put them; Out and In are the two cursors that do this.
 * Shader metadata goes through WriteSpecialization and then WriteInfo, and LoadShaderMeta mirrors
 * that path, handing stored walker code to the registration functions on the way. Graphics keys
 * travel with a GraphicsRecordTail, a pointer-free form of the Vulkan state. The compute shader
 * variant is shared state that has to be set before compute metadata is written or loaded.
 */
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

#include "gpu/overrides/flatten_extended_userdata_pass.h"
#include "gpu/overrides/pipeline_serialization.h"
#include "video_core/cache_storage.h"

namespace Serialization {
// Process-wide, and part of the variant number in compute metadata: the value 4 is stored as 408.
// A compute record written under another value is refused by LoadShaderMeta.
u32 compute_shader_variant = 4;
// Tells ReadInfo which walker header layout to expect. LoadShaderMeta sets it around that call and
// then restores it; being per thread, it lets loads on different threads handle different record
// versions at once.
thread_local bool loading_legacy_srt = false;
} // namespace Serialization

namespace Vulkan {

namespace {

using Shader::RuntimeInfo;

// Writes the values of a record at its cursor. A value that reaches the end of what the record
// holds (also one that would just fit) grows it by the value's size, so zero bytes set aside
// ahead of a block stay at the end of the record as the stored format has them.
class Out {
public:
    void Bytes(const void* data, size_t size) {
        // With 10 bytes written and 6 set aside, the size is 16. A write of 4 ends at 14 and uses
        // the spare room; a following write of 2 ends at exactly 16, so the record grows to 18 and
        // 2 spare bytes remain. The size is therefore at least the cursor after each write.
        if (offset + size >= bytes.size()) {
            bytes.resize(bytes.size() + size);
        }
        if (size != 0) {
            std::memcpy(bytes.data() + offset, data, size);
        }
        offset += size;
    }
    // Sets zero bytes aside beyond the record's current end.
    void Grow(size_t size) {
        bytes.resize(bytes.size() + size);
    }
    template <typename T>
    void Value(const T& value) {
        // Values are copied as raw memory, so a record has the machine's byte order and the type's
        // own layout, padding included. Changing the layout of a type passed here changes the
        // stored format.
        static_assert(std::is_trivially_copyable_v<T>);
        Bytes(&value, sizeof(T));
    }
    // Stores a 64-bit element count followed by the elements as 32-bit words, the form In::Words
    // expects.
    template <typename Container>
    void Words(const Container& words) {
        Value(u64{words.size()});
        for (const u32 word : words) {
            Value(word);
        }
    }

    // The record so far. Bytes from the offset up to its size are room set aside by Grow and not
    // yet used.
    std::vector<u8> bytes;
    size_t offset = 0;
};

// Reads values from a record, failing (and staying failed) instead of reading past its end.
class In {
public:
    // Reading starts at the archive's current offset and moves that same offset, so whatever the
    // caller has already consumed stays consumed.
    explicit In(Serialization::Archive& ar_) : ar{ar_} {}

    size_t Remaining() const {
        // An offset past the end counts as nothing left; a plain subtraction would wrap to a huge
        // size and let reads through.
        return ar.offset <= ar.container.size() ? ar.container.size() - ar.offset : 0;
    }
    bool Bytes(void* data, size_t size) {
        // Once a read has failed, later ones fail too and leave their targets untouched. Loops can
        // thus ignore single results and return the flag at the end.
        if (!ok || size > Remaining()) {
            return ok = false;
        }
        if (size != 0) {
            std::memcpy(data, ar.container.data() + ar.offset, size);
        }
        ar.offset += static_cast<u32>(size);
        return true;
    }
    template <typename T>
    bool Value(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return Bytes(&value, sizeof(T));
    }
    // A vector's element count, refused when its elements cannot all lie in the record.
    bool Count(u64& count, size_t element_size) {
        // Dividing the remaining bytes avoids overflow in count times size. With 24 bytes left and
        // elements of 12, a count of 2 passes and 3 fails; a count of 2^62 with elements of 4
        // would wrap to zero bytes if multiplied. The element size must not be zero.
        if (!Value(count) || count > Remaining() / element_size) {
            return ok = false;
        }
        return true;
    }
    // Appends to the container without clearing it, so callers empty it first.
    template <typename Container>
    bool Words(Container& words) {
        u64 count = 0;
        if (!Count(count, sizeof(u32))) {
            return false;
        }
        for (u64 i = 0; i < count; ++i) {
            u32 word = 0;
            Value(word);
            words.push_back(word);
        }
        return ok;
    }
    // Points into the archive's own buffer and stays valid only while that buffer is unchanged.
    // Callers check the remaining size before reading through it.
    const u8* Here() const {
        return ar.container.data() + ar.offset;
    }
    // Moves past `size` bytes the caller checked are there.
    void Skip(size_t size) {
        ar.offset += static_cast<u32>(size);
    }

    Serialization::Archive& ar;
    bool ok = true;
};

// The stored runtime info: a stage-independent head and, by stage, the fields of the active
// variants, each at its place in the record and in memory. Bytes of no active field are zero.
struct Field {
    size_t memory;
    size_t stored;
    size_t size;
};
constexpr size_t StoredRuntimeInfoSize = 280;
// The tables below name the fields one by one, so a change to the struct that alters its size
// stops the build here rather than leaving a new field out of the records unnoticed.
static_assert(sizeof(RuntimeInfo) == StoredRuntimeInfoSize);

#define KEL_F(member, stored)                                                                      \
    Field{offsetof(RuntimeInfo, member), stored, sizeof(RuntimeInfo::member)}
// Takes the width explicitly, for a field whose stored width is set by the format. The sample
// count gets one byte at 272, because the next field starts at 273.
#define KEL_FS(member, stored, size) Field{offsetof(RuntimeInfo, member), stored, size}

const std::initializer_list<Field> RuntimeHead{
    KEL_F(sw_stage, 0), KEL_F(hw_stage, 4), KEL_F(props, 8)};

// The lists are static because an initializer_list does not own its elements: returning a list
// with automatic storage would leave the caller with dangling ones. Fields here start at 36 or
// later, behind the head, and the hardware-stage fields start at 64. A stage without fields yields
// an empty list, and its bytes stay zero in the record.
std::initializer_list<Field> SwFields(Shader::SwStage stage) {
    static const std::initializer_list<Field> vs{
        KEL_F(sw.vs.step_rate_0, 36), KEL_F(sw.vs.step_rate_1, 40),
        KEL_F(sw.vs.vertex_sgpr_offset, 44), KEL_F(sw.vs.instance_sgpr_offset, 46),
        KEL_F(sw.vs.tess_emulated_primitive, 48)};
    static const std::initializer_list<Field> tcs{
        KEL_F(sw.tcs.hs_output_cp_stride, 36), KEL_F(sw.tcs.num_input_control_points, 40),
        KEL_F(sw.tcs.num_threads, 44), KEL_F(sw.tcs.tess_type, 48),
        KEL_F(sw.tcs.offchip_lds_enable, 52), KEL_F(sw.tcs.ls_stride, 56),
        KEL_F(sw.tcs.hs_output_base, 60)};
    static const std::initializer_list<Field> tes{
        KEL_F(sw.tes.hs_output_cp_stride, 36), KEL_F(sw.tes.tess_type, 40),
        KEL_F(sw.tes.tess_topology, 44), KEL_F(sw.tes.tess_partitioning, 48)};
    switch (stage) {
    case Shader::SwStage::Vertex:
        return vs;
    case Shader::SwStage::TessellationControl:
        return tcs;
    case Shader::SwStage::TessellationEval:
        return tes;
    default:
        return {};
    }
}

// Chooses the part of the record from byte 64 on. The same bytes mean different things by stage:
// 64 is the stride for a local stage but the enable flags for a fragment stage, so the stage in
// the head has to be known before these bytes are read.
std::initializer_list<Field> HwFields(Shader::HwStage stage) {
    static const std::initializer_list<Field> ls{KEL_F(hw.ls.ls_stride, 64)};
    static const std::initializer_list<Field> es{KEL_F(hw.es.vertex_data_size, 64)};
    // The copy shader's address means nothing in another process and is not stored.
    static const std::initializer_list<Field> gs{
        KEL_F(hw.gs.num_outputs, 64), KEL_F(hw.gs.outputs, 68),
        KEL_F(hw.gs.num_invocations, 80), KEL_F(hw.gs.output_vertices, 84),
        KEL_F(hw.gs.in_vertex_data_size, 88), KEL_F(hw.gs.out_vertex_data_size, 92),
        KEL_F(hw.gs.in_primitive, 96), KEL_F(hw.gs.out_primitive, 100),
        KEL_F(hw.gs.mode, 116), KEL_F(hw.gs.vs_copy.size, 128), KEL_F(hw.gs.vs_copy_hash, 136)};
    static const std::initializer_list<Field> vs{
        KEL_F(hw.vs.num_outputs, 64), KEL_F(hw.vs.outputs, 68),
        KEL_F(hw.vs.emulate_depth_negative_one_to_one, 80), KEL_F(hw.vs.clip_disable, 81),
        KEL_F(hw.vs.user_clip_plane_mask, 84)};
    static const std::initializer_list<Field> fs{
        KEL_F(hw.fs.en_flags, 64), KEL_F(hw.fs.addr_flags, 68), KEL_F(hw.fs.num_inputs, 72),
        KEL_F(hw.fs.inputs, 76), KEL_F(hw.fs.color_buffers, 204),
        KEL_F(hw.fs.z_export_format, 268), KEL_FS(hw.fs.num_samples, 272, 1),
        KEL_F(hw.fs.mrtz_mask, 273), KEL_F(hw.fs.front_face_all_bits, 274),
        KEL_F(hw.fs.dual_source_blending, 275), KEL_F(hw.fs.clip_distance_emulation, 276)};
    static const std::initializer_list<Field> cs{
        KEL_F(hw.cs.shared_memory_size, 64), KEL_F(hw.cs.workgroup_size, 68),
        KEL_F(hw.cs.tgid_enable, 80)};
    switch (stage) {
    case Shader::HwStage::Local:
        return ls;
    case Shader::HwStage::Export:
        return es;
    case Shader::HwStage::Geometry:
        return gs;
    case Shader::HwStage::Vertex:
        return vs;
    case Shader::HwStage::Fragment:
        return fs;
    case Shader::HwStage::Compute:
        return cs;
    default:
        return {};
    }
}
#undef KEL_F
#undef KEL_FS

// Writer and reader both walk the fields through this function, which keeps the two directions in
// step: a field added to a table is stored and restored alike.
template <typename Copy>
void ForEachRuntimeField(Shader::SwStage sw, Shader::HwStage hw, Copy&& copy) {
    for (const auto& list : {RuntimeHead, SwFields(sw), HwFields(hw)}) {
        for (const Field& field : list) {
            copy(field);
        }
    }
}

void WriteRuntimeInfo(Out& out, const RuntimeInfo& info) {
    std::array<u8, StoredRuntimeInfoSize> stored{};
    const auto* memory = reinterpret_cast<const u8*>(&info);
    // Copying only the fields of the active stages keeps leftover bytes of other variants and
    // padding out of the record, so equal states give equal bytes.
    ForEachRuntimeField(info.sw_stage, info.hw_stage, [&](const Field& f) {
        std::memcpy(stored.data() + f.stored, memory + f.memory, f.size);
    });
    out.Value(stored);
}

bool ReadRuntimeInfo(In& in, RuntimeInfo& info) {
    std::array<u8, StoredRuntimeInfoSize> stored{};
    if (!in.Value(stored)) {
        return false;
    }
    // The two stages are taken from their fixed places in the head first, since they decide which
    // field lists apply. They are range-checked before being cast to enums and copied into the
    // result.
    u32 sw = 0;
    u32 hw = 0;
    std::memcpy(&sw, stored.data(), 4);
    std::memcpy(&hw, stored.data() + 4, 4);
    if (sw > static_cast<u32>(Shader::SwStage::Compute) ||
        hw > static_cast<u32>(Shader::HwStage::Compute)) {
        return in.ok = false;
    }
    // Fields the record does not carry, such as the copy shader's address, keep their default
    // values because the copy below touches only listed fields.
    info = RuntimeInfo{};
    auto* memory = reinterpret_cast<u8*>(&info);
    ForEachRuntimeField(static_cast<Shader::SwStage>(sw), static_cast<Shader::HwStage>(hw),
                        [&](const Field& f) {
                            std::memcpy(memory + f.memory, stored.data() + f.stored, f.size);
                        });
    return true;
}

// Stored specialisation elements.
struct StoredBuffer {
    // Packed word, from the low end: stride in 14 bits, the formatted and swizzle flags at 14 and
    // 15, data format at 16 (6 bits), number format at 22 (4 bits), index stride at 26 and element
    // size at 28 (2 bits each). A formatted buffer with stride 16 and zeros elsewhere gives
    // 0x4010.
    u32 bits;
    std::array<u8, 4> dst_select;
    u32 num_conversion;
};
struct StoredImage {
    u64 type;
    u8 is_integer;
    u8 is_storage;
    u8 is_srgb;
    std::array<u8, 4> dst_select;
    // Explicit padding at byte 15, so the conversion lands on its 4-byte boundary at 16 and the
    // writer puts a defined zero there.
    u8 pad;
    u32 num_conversion;
    u32 num_bindings;
};
// A vertex attribute's specialisation. The conversion the attribute's code was compiled with
// lies in the first byte after the swizzle, which the format leaves as padding: a record
// without it (zero there) names no conversion.
struct StoredVsAttrib {
    u32 divisor;
    u8 num_class;
    std::array<u8, 4> dst_select;
    u8 num_conversion;
    std::array<u8, 2> pad;
};
// These sizes and offsets are the stored format itself. The structs are copied whole, so a member
// that moves would make existing records read wrongly.
static_assert(sizeof(StoredBuffer) == 12 && sizeof(StoredImage) == 24);
static_assert(offsetof(StoredImage, dst_select) == 11);
static_assert(offsetof(StoredImage, num_conversion) == 16);
static_assert(sizeof(StoredVsAttrib) == 12 && offsetof(StoredVsAttrib, num_conversion) == 9);
static_assert(sizeof(Shader::Gcn::VertexAttribute) == 8);
// The marker that stands before a stored fetch-shader block; any non-zero marker is read as one.
constexpr u64 FetchShaderMarker = 104;
// A fetch shader feeds at most this many attributes: the pipeline key has a format slot for each.
constexpr u64 MaxFetchAttributes = 32;
// Highest conversion byte taken over for a vertex attribute; ReadVsAttribs turns a larger one into
// None. Buffers mask the value instead, so a stored 9 becomes None for an attribute but 1 for a
// buffer.
constexpr u32 MaxNumberConversion = 7;

// Narrows each component selector to one byte for storage; Mapping is the inverse and keeps the
// component order.
std::array<u8, 4> Swizzles(const AmdGpu::CompMapping& mapping) {
    std::array<u8, 4> out{};
    for (size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<u8>(mapping.array[i]);
    }
    return out;
}

AmdGpu::CompMapping Mapping(const std::array<u8, 4>& swizzles) {
    AmdGpu::CompMapping mapping{};
    for (size_t i = 0; i < 4; ++i) {
        mapping.array[i] = static_cast<AmdGpu::CompSwizzle>(swizzles[i]);
    }
    return mapping;
}

void WriteFetchShader(Out& out, const Shader::Gcn::FetchShaderData& fetch) {
    // A size of zero stands for no fetch shader and is stored as a lone zero marker with no block
    // behind it.
    if (fetch.size == 0) {
        out.Value(u64{0});
        return;
    }
    out.Value(FetchShaderMarker);
    // The format sets the block's room aside first, which leaves spare zero bytes at the end of
    // the record; records must match other writers' byte for byte, so this one does the same.
    out.Grow(6 + sizeof(Shader::Gcn::VertexAttribute) * fetch.attributes.size());
    out.Value(fetch.size);
    out.Value(fetch.vertex_offset_sgpr);
    out.Value(fetch.instance_offset_sgpr);
    out.Value(u64{fetch.attributes.size()});
    for (const Shader::Gcn::VertexAttribute& attribute : fetch.attributes) {
        out.Value(attribute);
    }
}

bool ReadFetchShader(In& in, Shader::Gcn::FetchShaderData& fetch) {
    // Starting from an empty value lets the zero marker return at once with the same state the
    // writer saw: no fetch shader.
    fetch = {};
    u64 marker = 0;
    if (!in.Value(marker)) {
        return false;
    }
    if (marker == 0) {
        return true;
    }
    u64 count = 0;
    if (!in.Value(fetch.size) || !in.Value(fetch.vertex_offset_sgpr) ||
        !in.Value(fetch.instance_offset_sgpr) ||
        !in.Count(count, sizeof(Shader::Gcn::VertexAttribute)) || count > MaxFetchAttributes) {
        return in.ok = false;
    }
    for (u64 k = 0; k < count; ++k) {
        in.Value(fetch.attributes.emplace_back());
    }
    return in.ok;
}

bool ReadVsAttribs(In& in, Shader::StageSpecialization& spec) {
    spec.vs_attribs.clear();
    u64 count = 0;
    if (!in.Count(count, sizeof(StoredVsAttrib))) {
        return false;
    }
    for (u64 k = 0; k < count; ++k) {
        StoredVsAttrib s{};
        in.Value(s);
        // A number class outside the enum fails the whole record, whereas an unknown conversion
        // below is merely dropped.
        if (s.num_class > static_cast<u8>(AmdGpu::NumberClass::Uint)) {
            return in.ok = false;
        }
        Shader::VsAttribSpecialization& a = spec.vs_attribs.emplace_back();
        a = {};
        a.divisor = s.divisor;
        a.num_class = static_cast<AmdGpu::NumberClass>(s.num_class);
        a.dst_select = Mapping(s.dst_select);
        a.num_conversion = s.num_conversion <= MaxNumberConversion
                               ? static_cast<AmdGpu::NumberConversion>(s.num_conversion)
                               : AmdGpu::NumberConversion::None;
    }
    return in.ok;
}

// The order of the sections is the format: start, runtime info, bitset text, fetch shader, vertex
// attributes, buffers, images, fmasks and samplers. Each list is preceded by a 64-bit count, even
// when empty. ReadSpecialization has to change together with this function.
void WriteSpecialization(Out& out, const Shader::StageSpecialization& spec) {
    out.Value(spec.start);
    WriteRuntimeInfo(out, spec.runtime_info);
    // The bitset is stored as text of 128 characters, highest bit first, behind its length. Bit
    // 127 comes first and bit 0 last.
    out.Value(u64{128});
    for (int bit = 127; bit >= 0; --bit) {
        out.Value(static_cast<char>((spec.bitset[bit / 64] >> (bit % 64)) & 1 ? '1' : '0'));
    }
    WriteFetchShader(out, spec.fetch_shader_data);
    out.Value(u64{spec.vs_attribs.size()});
    for (const Shader::VsAttribSpecialization& a : spec.vs_attribs) {
        out.Value(StoredVsAttrib{a.divisor, static_cast<u8>(a.num_class), Swizzles(a.dst_select),
                                 static_cast<u8>(a.num_conversion), {}});
    }
    out.Value(u64{spec.buffers.size()});
    for (const Shader::BufferSpecialization& b : spec.buffers) {
        const u32 bits = b.stride | (u32{b.is_formatted} << 14) | (u32{b.swizzle_enable} << 15) |
                         (static_cast<u32>(b.data_format) << 16) |
                         (static_cast<u32>(b.num_format) << 22) | ((b.index_stride & 3) << 26) |
                         ((b.element_size & 3) << 28);
        out.Value(StoredBuffer{bits, Swizzles(b.dst_select), static_cast<u32>(b.num_conversion)});
    }
    out.Value(u64{spec.images.size()});
    for (const Shader::ImageSpecialization& i : spec.images) {
        out.Value(StoredImage{static_cast<u64>(i.type), i.is_integer, i.is_storage, i.is_srgb,
                              Swizzles(i.dst_select), 0, static_cast<u32>(i.num_conversion),
                              i.num_bindings});
    }
    out.Value(u64{spec.fmasks.size()});
    for (const Shader::FMaskSpecialization& f : spec.fmasks) {
        out.Value(f);
    }
    out.Value(u64{spec.samplers.size()});
    for (const Shader::SamplerSpecialization& s : spec.samplers) {
        // Both flags share one byte: unnormalized is bit 0 and degamma is bit 1, so a sampler with
        // both is stored as 3.
        out.Value(static_cast<u8>(u8{s.force_unnormalized} | (u8{s.force_degamma} << 1)));
    }
}

bool ReadSpecialization(In& in, Shader::StageSpecialization& spec) {
    if (!in.Value(spec.start) || !ReadRuntimeInfo(in, spec.runtime_info)) {
        return false;
    }
    u64 length = 0;
    // One byte per character, so a passed count guarantees that the whole text lies in the record
    // before it is read in place.
    if (!in.Count(length, 1)) {
        return false;
    }
    const u8* text = in.Here();
    // Moves past the full length even if it exceeds 128. Only the first 128 characters are parsed,
    // but the next section starts after all of them.
    in.ar.offset += static_cast<u32>(length);
    const u64 used = std::min<u64>(length, 128);
    spec.bitset = {};
    for (u64 k = 0; k < used; ++k) {
        if (text[k] != '0' && text[k] != '1') {
            return in.ok = false;
        }
        // The last character used is bit 0. For the three characters 101, k = 0 gives bit 2 and k
        // = 2 gives bit 0, so the value is 5.
        const u64 bit = used - 1 - k;
        if (text[k] == '1') {
            spec.bitset[bit / 64] |= u64{1} << (bit % 64);
        }
    }
    if (!ReadFetchShader(in, spec.fetch_shader_data) || !ReadVsAttribs(in, spec)) {
        return false;
    }

    u64 count = 0;
    spec.buffers.clear();
    if (!in.Count(count, sizeof(StoredBuffer))) {
        return false;
    }
    for (u64 k = 0; k < count; ++k) {
        StoredBuffer s{};
        in.Value(s);
        Shader::BufferSpecialization& b = spec.buffers.emplace_back();
        // Clears the whole element, including padding and bits that no assignment below reaches,
        // so its bytes depend only on the record.
        std::memset(static_cast<void*>(&b), 0, sizeof(b));
        b.stride = s.bits & 0x3FFF;
        b.is_formatted = (s.bits >> 14) & 1;
        b.swizzle_enable = (s.bits >> 15) & 1;
        b.data_format = static_cast<AmdGpu::DataFormat>((s.bits >> 16) & 0x3F);
        b.num_format = static_cast<AmdGpu::NumberFormat>((s.bits >> 22) & 0xF);
        b.index_stride = (s.bits >> 26) & 3;
        b.element_size = (s.bits >> 28) & 3;
        b.dst_select = Mapping(s.dst_select);
        // The mask keeps the stored value in the range 0 to 7.
        b.num_conversion = static_cast<AmdGpu::NumberConversion>(s.num_conversion & 7);
    }
    spec.images.clear();
    if (!in.Count(count, sizeof(StoredImage))) {
        return false;
    }
    for (u64 k = 0; k < count; ++k) {
        StoredImage s{};
        in.Value(s);
        Shader::ImageSpecialization& i = spec.images.emplace_back();
        std::memset(static_cast<void*>(&i), 0, sizeof(i));
        i.type = static_cast<AmdGpu::ImageType>(s.type);
        i.is_integer = s.is_integer != 0;
        i.is_storage = s.is_storage != 0;
        i.is_srgb = s.is_srgb != 0;
        i.dst_select = Mapping(s.dst_select);
        i.num_conversion = static_cast<AmdGpu::NumberConversion>(s.num_conversion);
        i.num_bindings = s.num_bindings;
    }
    spec.fmasks.clear();
    if (!in.Count(count, sizeof(Shader::FMaskSpecialization))) {
        return false;
    }
    for (u64 k = 0; k < count; ++k) {
        in.Value(spec.fmasks.emplace_back());
    }
    spec.samplers.clear();
    if (!in.Count(count, 1)) {
        return false;
    }
    for (u64 k = 0; k < count; ++k) {
        u8 bits = 0;
        in.Value(bits);
        spec.samplers.push_back({(bits & 1) != 0, (bits & 2) != 0});
    }
    return in.ok;
}

// Sizes, schema and relocations all precede the code bytes, because the reader needs both lengths
// and the relocation list before it can register any code. The raw walker comes first, then the
// capture walker.
void WriteInfo(Out& out, const Shader::Info& info) {
    out.Value(static_cast<const Shader::InfoPersistent&>(info));
    out.Words(info.flattened_ud_buf);
    const Shader::PersistentSrtInfo& srt = info.srt_info;
    // Without a function the stored size is zero whatever the size field says, so the reader does
    // not expect code bytes that were not written.
    const u64 walker_size = srt.walker_func ? srt.walker_func_size : 0;
    const u64 capture_size = srt.capture_walker_func ? srt.capture_walker_func_size : 0;
    out.Value(walker_size);
    out.Value(srt.flattened_bufsize_dw);
    out.Value(capture_size);
    out.Value(srt.capture_schema);
    out.Words(srt.capture_relocations);
    if (walker_size != 0) {
        out.Bytes(reinterpret_cast<const void*>(srt.walker_func), walker_size);
    }
    if (capture_size != 0) {
        // The relocated slots hold this process's hook address: stored as zeros, so that the
        // record is the same in every run.
        std::vector<u8> code(capture_size);
        // The slots are cleared in a copy, since the original is live code that still needs its
        // hook address.
        std::memcpy(code.data(), reinterpret_cast<const void*>(srt.capture_walker_func),
                    capture_size);
        for (const u32 slot : srt.capture_relocations) {
            // A slot is 8 bytes wide and has to lie wholly inside the code: in 100 bytes, slot 92
            // is cleared and slot 93 is skipped. Widening first stops a slot near the 32-bit limit
            // from wrapping round to a small sum.
            if (u64{slot} + 8 <= capture_size) {
                std::memset(code.data() + slot, 0, 8);
            }
        }
        out.Bytes(code.data(), code.size());
    }
}

// Lists inside the persistent part are restored as raw memory, so their counts come straight from
// the record and have to be checked before anything iterates over them.
template <typename List>
bool CountFits(const List& list) {
    return list.count <= list.capacity();
}

bool ReadInfo(In& in, Shader::Info& info) {
    // Only the persistent base is overwritten from raw bytes. Of the rest of the object, this
    // function sets the flattened user data and the walker info; other members keep what the
    // caller had.
    Shader::InfoPersistent& persistent = info;
    if (!in.Value(persistent)) {
        return false;
    }
    if (!CountFits(info.buffers) || !CountFits(info.images) || !CountFits(info.samplers) ||
        !CountFits(info.fmasks) || static_cast<u32>(info.hw_stage) > 6 ||
        static_cast<u32>(info.sw_stage) > 5) {
        return in.ok = false;
    }
    info.flattened_ud_buf.clear();
    if (!in.Words(info.flattened_ud_buf)) {
        return false;
    }
    Shader::PersistentSrtInfo& srt = info.srt_info;
    srt = {};
    if (Serialization::loading_legacy_srt) {
        // The older layout is a fixed 24-byte block with the walker size at byte 8 and the
        // flattened size at byte 16. The remaining bytes are read past and not used. It has no
        // capture walker, so those fields stay as the reset above left them.
        std::array<u8, 24> block{};
        if (!in.Value(block)) {
            return false;
        }
        u64 size = 0;
        std::memcpy(&size, block.data() + 8, 8);
        std::memcpy(&srt.flattened_bufsize_dw, block.data() + 16, 4);
        srt.walker_func_size = size;
    } else {
        u64 walker_size = 0;
        u64 capture_size = 0;
        if (!in.Value(walker_size) || !in.Value(srt.flattened_bufsize_dw) ||
            !in.Value(capture_size) || !in.Value(srt.capture_schema) ||
            !in.Words(srt.capture_relocations)) {
            return false;
        }
        srt.walker_func_size = walker_size;
        srt.capture_walker_func_size = capture_size;
    }
    // Stored walker code is verified and copied into the walker pool; code the pool refuses
    // makes the record unusable, so no stage is left with a walker it cannot call.
    if (srt.walker_func_size != 0) {
        // The length comes from the record, so it is compared with the bytes left before a pointer
        // into the record is handed on.
        if (srt.walker_func_size > in.Remaining()) {
            srt = {};
            return in.ok = false;
        }
        srt.walker_func = Shader::RegisterWalkerCode(in.Here(), srt.walker_func_size,
                                                     srt.flattened_bufsize_dw);
        in.Skip(srt.walker_func_size);
        if (srt.walker_func == nullptr) {
            srt = {};
            return in.ok = false;
        }
    }
    if (srt.capture_walker_func_size != 0) {
        if (srt.capture_walker_func_size > in.Remaining()) {
            srt = {};
            return in.ok = false;
        }
        // The stored code holds zeros where this process's hook address goes; registration
        // fills them in.
        srt.capture_walker_func = Shader::RegisterCaptureWalkerCode(
            in.Here(), srt.capture_walker_func_size, srt.capture_relocations,
            srt.flattened_bufsize_dw);
        in.Skip(srt.capture_walker_func_size);
        if (srt.capture_walker_func == nullptr) {
            // This also drops the plain walker registered just above, so a failed read leaves
            // neither function pointer nor size behind.
            srt = {};
            return in.ok = false;
        }
    }
    return true;
}

} // namespace

// Affects records written and loaded from here on; metadata records already built keep the number
// they were given.
void SetComputeShaderVariant(u32 variant) {
    Serialization::compute_shader_variant = variant;
}

u32 ComputeShaderVariantOf(const Shader::Profile& profile) {
    // Gives 4 to 7, one number per combination: wave memory barriers add 2, and the LDS part adds
    // 1 only if both of its flags are set. Wave barriers alone give 6, stored as 608.
    return 4 + (profile.wave_memory_barriers ? 2 : 0) +
           (profile.lds_barriers_multi_wave && profile.needs_lds_barriers ? 1 : 0);
}

std::string ComputeKeyName(ComputePipelineKey key) {
    // The width of 18 includes the 0x prefix, which leaves 16 zero-padded hex digits: 0x2a becomes
    // c_0x000000000000002a.
    return fmt::format("c_{:#018x}", key.value);
}

// The name holds no permutation index, unlike that of a binary; the index is stored inside the
// metadata record instead.
std::string ShaderMetaName(u64 stage_hash) {
    return fmt::format("{:#018x}", stage_hash);
}

std::string ShaderBinaryName(u64 pgm_hash, u64 perm_idx) {
    return fmt::format("{:#018x}_{}", pgm_hash, perm_idx);
}

std::vector<u8> ComputeKeyRecord(ComputePipelineKey key) {
    Out out;
    out.Value(Serialization::PipelineKeyVersion);
    // Marks a compute key; graphics records hold 0 in the same place.
    out.Value(u32{1});
    out.Value(key.value);
    // The explicit move matters because a member of a local object is not moved implicitly on
    // return and would be copied.
    return std::move(out.bytes);
}

std::string GraphicsKeyName(u64 key_hash) {
    return fmt::format("g_{:#018x}", key_hash);
}

std::vector<u8> GraphicsKeyRecord(const GraphicsPipelineKey& key, const GraphicsRecordTail& tail) {
    Out out;
    out.Value(Serialization::PipelineKeyVersion);
    out.Value(u32{0});
    out.Value(key);
    // The three arrays are stored whole, with their counts and unused slots, so their size in the
    // record does not depend on how many entries are in use. Only the two word lists at the end
    // vary in length.
    out.Value(tail.vertex_attributes);
    out.Value(tail.vertex_bindings);
    out.Value(tail.divisors);
    GraphicsRecordTail::Multisample multisampling = tail.multisampling;
    // TailOf does not copy these two and SupportOf does not read them. Zeroing them in a copy
    // makes the record independent of what the caller left there.
    multisampling.next = 0;
    multisampling.sample_mask = 0;
    out.Value(multisampling);
    out.Words(tail.tcs);
    out.Words(tail.tes);
    return std::move(out.bytes);
}

// Expects the archive to stand at the key, so the caller must already have consumed the version
// and the kind word that GraphicsKeyRecord puts first. On failure the outputs may be partly filled
// and should not be used.
bool ReadGraphicsKeyRecord(Serialization::Archive& ar, GraphicsPipelineKey& key,
                           GraphicsRecordTail& tail) {
    In in{ar};
    tail.tcs.clear();
    tail.tes.clear();
    // Each count is checked right after its array is read, because SupportOf later indexes the
    // arrays up to that count without another check.
    return in.Value(key) && in.Value(tail.vertex_attributes) &&
           tail.vertex_attributes.count <= 32 && in.Value(tail.vertex_bindings) &&
           tail.vertex_bindings.count <= 32 && in.Value(tail.divisors) &&
           tail.divisors.count <= 32 && in.Value(tail.multisampling) && in.Words(tail.tcs) &&
           in.Words(tail.tes);
}

std::vector<u8> ShaderMetaRecord(const Shader::Info& info, const Shader::StageSpecialization& spec,
                                 u64 stage_hash, u64 perm_idx) {
    Out out;
    out.Value(Serialization::ShaderMetaVersion);
    // The last two digits are 8 for all stages, and compute puts its variant in front: variant 5
    // gives 508, while a fragment shader gives plain 8.
    const u32 variant = info.hw_stage == Shader::HwStage::Compute
                            ? Serialization::compute_shader_variant * 100 + 8
                            : 8;
    out.Value(variant);
    out.Value(stage_hash);
    out.Value(perm_idx);
    WriteSpecialization(out, spec);
    WriteInfo(out, info);
    return std::move(out.bytes);
}

// Does nothing while the store is closed. The second argument goes unused, as the key alone makes
// up a compute record.
void RegisterPipelineData(const ComputePipelineKey& key,
                          const ComputePipeline::SerializationSupport&) {
    Storage::DataBase& store = Storage::DataBase::Instance();
    if (store.IsOpened()) {
        store.Save(Storage::BlobType::PipelineKey, ComputeKeyName(key), ComputeKeyRecord(key));
    }
}

// Flattens the Vulkan state into fixed arrays and plain integers that can be stored as raw bytes.
// Appending relies on a new tail starting with zero counts, and the source lists must not hold
// more entries than the arrays have slots.
GraphicsRecordTail TailOf(const GraphicsPipeline::SerializationSupport& sdata) {
    GraphicsRecordTail tail;
    for (const auto& a : sdata.vertex_attributes) {
        tail.vertex_attributes.items[tail.vertex_attributes.count++] = {
            a.location, a.binding, static_cast<u32>(a.format), a.offset};
    }
    for (const auto& b : sdata.vertex_bindings) {
        tail.vertex_bindings.items[tail.vertex_bindings.count++] = {
            b.binding, b.stride, static_cast<u32>(b.inputRate)};
    }
    for (const auto& d : sdata.divisors) {
        tail.divisors.items[tail.divisors.count++] = {d.binding, d.divisor};
    }
    const vk::PipelineMultisampleStateCreateInfo& ms = sdata.multisampling;
    tail.multisampling.flags = static_cast<u32>(ms.flags);
    tail.multisampling.rasterization_samples = static_cast<u32>(ms.rasterizationSamples);
    tail.multisampling.sample_shading_enable = ms.sampleShadingEnable;
    tail.multisampling.min_sample_shading = ms.minSampleShading;
    tail.multisampling.alpha_to_coverage_enable = ms.alphaToCoverageEnable;
    tail.multisampling.alpha_to_one_enable = ms.alphaToOneEnable;
    tail.tcs = sdata.tcs;
    tail.tes = sdata.tes;
    return tail;
}

// Inverse of TailOf: turns the plain integers back into Vulkan enums and flags. The sample mask
// pointer is set to null, since a record cannot carry one.
GraphicsPipeline::SerializationSupport SupportOf(const GraphicsRecordTail& tail) {
    GraphicsPipeline::SerializationSupport sdata;
    // Counts were checked against the capacity when the record was read.
    for (u64 i = 0; i < tail.vertex_attributes.count; ++i) {
        const auto& a = tail.vertex_attributes.items[i];
        sdata.vertex_attributes.push_back({a.location, a.binding, static_cast<vk::Format>(a.format),
                                           a.offset});
    }
    for (u64 i = 0; i < tail.vertex_bindings.count; ++i) {
        const auto& b = tail.vertex_bindings.items[i];
        sdata.vertex_bindings.push_back(
            {b.binding, b.stride, static_cast<vk::VertexInputRate>(b.input_rate)});
    }
    for (u64 i = 0; i < tail.divisors.count; ++i) {
        sdata.divisors.push_back({tail.divisors.items[i].binding, tail.divisors.items[i].divisor});
    }
    const GraphicsRecordTail::Multisample& ms = tail.multisampling;
    sdata.multisampling = vk::PipelineMultisampleStateCreateInfo{
        vk::PipelineMultisampleStateCreateFlags{ms.flags},
        static_cast<vk::SampleCountFlagBits>(ms.rasterization_samples),
        ms.sample_shading_enable,
        ms.min_sample_shading,
        nullptr,
        ms.alpha_to_coverage_enable,
        ms.alpha_to_one_enable};
    sdata.tcs = tail.tcs;
    sdata.tes = tail.tes;
    return sdata;
}

void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipeline::SerializationSupport& sdata) {
    Storage::DataBase& store = Storage::DataBase::Instance();
    if (store.IsOpened()) {
        store.Save(Storage::BlobType::PipelineKey, GraphicsKeyName(key_hash),
                   GraphicsKeyRecord(key, TailOf(sdata)));
    }
}

void RegisterShaderMeta(const Shader::Info& info, const Shader::StageSpecialization& spec,
                        u64 stage_hash, u64 perm_idx) {
    Storage::DataBase& store = Storage::DataBase::Instance();
    if (store.IsOpened()) {
        store.Save(Storage::BlobType::ShaderMeta, ShaderMetaName(stage_hash),
                   ShaderMetaRecord(info, spec, stage_hash, perm_idx));
    }
}

// The vector is moved from only when the store is open; otherwise the caller's data is left as it
// was.
void RegisterShaderBinary(std::vector<u32>&& spv, u64 pgm_hash, u64 perm_idx) {
    Storage::DataBase& store = Storage::DataBase::Instance();
    if (store.IsOpened()) {
        store.Save(Storage::BlobType::ShaderBinary, ShaderBinaryName(pgm_hash, perm_idx),
                   std::move(spv));
    }
}

// Returns true only for a complete record whose variant matches the current settings. On false,
// both outputs may already be partly or even wholly filled, so the caller has to discard them.
bool LoadShaderMeta(Serialization::Archive& ar, Shader::Info& info,
                    Shader::StageSpecialization& spec, u64& perm_idx) {
    In in{ar};
    u32 version = 0;
    u32 variant = 0;
    u64 stage_hash = 0;
    // Two versions are accepted, and they differ here only in the walker header that ReadInfo
    // expects. The stage hash is read just to move past it.
    if (!in.Value(version) || (version != 6 && version != 7) || !in.Value(variant) ||
        variant % 100 != 8 || !in.Value(stage_hash) || !in.Value(perm_idx)) {
        return false;
    }
    if (!ReadSpecialization(in, spec)) {
        return false;
    }
    const bool previous = Serialization::loading_legacy_srt;
    Serialization::loading_legacy_srt = version == 6;
    const bool read = ReadInfo(in, info);
    Serialization::loading_legacy_srt = previous;
    if (!read) {
        return false;
    }
    // The pointer is not part of the record, so it is cleared here rather than left pointing at
    // some earlier object.
    spec.info = nullptr;
    // This check has to wait until ReadInfo has supplied the stage. Compute must match the current
    // setting, so 408 fails when the variant is 6; for other stages the expected value is 8, so a
    // fragment record marked 408 fails as well.
    const u32 expected = info.hw_stage == Shader::HwStage::Compute
                             ? Serialization::compute_shader_variant * 100 + 8
                             : variant % 100;
    return variant == expected;
}

// Returns the module as words, or an empty vector if it is not whole words, is shorter than the
// 20-byte header or has the wrong magic number. The magic is compared in native byte order, so a
// byte-swapped module is refused too.
std::vector<u32> CheckedSpirv(const std::vector<u8>& bytes) {
    constexpr u32 SpirvMagic = 0x07230203;
    constexpr size_t HeaderWords = 5;
    if (bytes.size() % 4 != 0 || bytes.size() < HeaderWords * 4) {
        return {};
    }
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    if (words[0] != SpirvMagic) {
        return {};
    }
    return words;
}

// Checks whether the leading capabilities ask for formatless storage image access that the current
// settings do not offer. Input without instructions after the header passes, so the header has to
// be checked beforehand, as CheckedSpirv does.
bool DeviceTakesSpirv(std::span<const u32> words) {
    constexpr size_t HeaderWords = 5;
    constexpr u32 OpExtension = 10;
    constexpr u32 OpExtInstImport = 11;
    constexpr u32 OpCapability = 17;
    constexpr u32 StorageImageReadWithoutFormat = 55;
    constexpr u32 StorageImageWriteWithoutFormat = 56;
    // Capabilities lead the module, among its extensions and imports.
    for (size_t at = HeaderWords; at < words.size();) {
        // An instruction's first word holds the opcode in its low half and its length in words,
        // including that word, in its high half. 0x00020011 is opcode 17, a capability, with
        // length 2.
        const u32 opcode = words[at] & 0xFFFF;
        const u32 count = words[at] >> 16;
        // A zero length would keep the loop on the same word forever, and a length beyond the
        // words left would read past the module.
        if (count == 0 || count > words.size() - at) {
            return false;
        }
        if (opcode == OpCapability && count >= 2) {
            const u32 capability = words[at + 1];
            if ((capability == StorageImageReadWithoutFormat && !Shader::image_read_without_format) ||
                (capability == StorageImageWriteWithoutFormat &&
                 !Shader::image_write_without_format)) {
                return false;
            }
        } else if (opcode != OpExtension && opcode != OpExtInstImport) {
            // The first instruction of another kind ends the capability section, so the rest of
            // the module need not be scanned.
            break;
        }
        at += count;
    }
    return true;
}

} // namespace Vulkan
