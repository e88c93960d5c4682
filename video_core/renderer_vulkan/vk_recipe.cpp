// Regeneration of prebuilt-library stages from the user's own game files, and the table of
// vertex-attribute formats the library records for them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/assert.h"
#include "common/atomic_file.h"
#include "common/fatal.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_recipe.h"
#include "video_core/renderer_vulkan/vk_shader_index.h"
#include "video_core/renderer_vulkan/vk_specialization.h"

namespace Vulkan {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Exactly eight characters with no terminator, so it must be compared and copied by length and not
// as a string.
constexpr char AttribMagic[8] = {'K', 'E', 'L', 'A', 'T', 'R', '0', '1'};

// Stored variant bytes index this table and the next by position. Reordering either would change
// what existing table files mean.
constexpr DataFormat AttribDfmts[7] = {
    DataFormat::Format32_32_32_32, DataFormat::Format32_32_32, DataFormat::Format32_32,
    DataFormat::Format32,          DataFormat::Format16_16_16_16, DataFormat::Format16_16,
    DataFormat::Format8_8_8_8,
};
constexpr NumberFormat AttribNfmts[9] = {
    NumberFormat::Float,   NumberFormat::Unorm, NumberFormat::Snorm,
    NumberFormat::Uscaled, NumberFormat::Sscaled, NumberFormat::SnormNz,
    NumberFormat::Srgb,    NumberFormat::Ubnorm, NumberFormat::UbnormNz,
};

// Guards both the table and the loaded flag below.
std::mutex g_attrib_mutex;
std::map<u64, std::vector<u8>> g_attrib_variants;
bool g_attrib_loaded = false;

// An empty variable counts as unset, so callers have just the null case to test.
const char* LibraryFolder() {
    const char* folder = std::getenv("KEL_PIPELINE_LIBRARY");
    return folder != nullptr && folder[0] != '\0' ? folder : nullptr;
}

// Caller holds g_attrib_mutex.
void LoadAttribVariants() {
    if (g_attrib_loaded) {
        return;
    }
    // Set before anything can fail, so a missing or unreadable file is tried once per run and then
    // leaves the table empty.
    g_attrib_loaded = true;
    const char* folder = LibraryFolder();
    if (folder == nullptr) {
        return;
    }
    const Common::FS::IOFile file{std::filesystem::path{folder} / "attribs.bin",
                                  Common::FS::FileAccessMode::Read};
    if (!file.IsOpen()) {
        return;
    }
    std::vector<u8> bytes(file.GetSize());
    // A short read drops the whole file instead of parsing a partly filled buffer.
    if (file.ReadRaw<u8>(bytes.data(), bytes.size()) != bytes.size()) {
        return;
    }
    g_attrib_variants = ParseAttribVariants(bytes);
}

// Packs four selectors of three bits each, r lowest. Selectors 4, 5, 6, 7 give 4 + 40 + 384 + 3584
// = 0xFAC.
u32 ComponentSelects(const AmdGpu::CompMapping& mapping) {
    return static_cast<u32>(mapping.r) | (static_cast<u32>(mapping.g) << 3) |
           (static_cast<u32>(mapping.b) << 6) | (static_cast<u32>(mapping.a) << 9);
}

// Bit 70 is bit 6 of word 1. Positions from 128 up read as unset, so resources beyond the bitset
// are treated as not bound.
bool BitSet(const Shader::StageSpecialization& spec, size_t bit) {
    return bit < 128 && ((spec.bitset[bit / 64] >> (bit % 64)) & 1) != 0;
}

// The words of a fabricated descriptor that its fetch recipe takes from the flat buffer.
template <typename Descriptor>
void PutSharp(const Descriptor& descriptor, const Shader::SharpFetch<Descriptor>& fetch,
              size_t count, std::vector<std::pair<u32, u32>>& writes) {
    // The descriptor is copied out as plain dwords because the fetch recipe addresses it by dword,
    // not by field.
    u32 words[sizeof(Descriptor) / 4];
    std::memcpy(words, &descriptor, sizeof(words));
    for (size_t k = 0; k < count; ++k) {
        // Bit k of the mask says that word k was loaded. A mask of 0b0101 writes words 0 and 2, to
        // offsets[0] and offsets[2].
        if ((fetch.load_mask >> k) & 1) {
            writes.emplace_back(fetch.offsets[k], words[k]);
        }
    }
}

// Goes backwards from a recorded conversion to a format pair for the fabricated image descriptor.
// The two SnormNz cases differ only in component width. RecipeFlatWrites filters the value first,
// keeping its own choice of format when the conversion is outside 1 to 7.
std::pair<NumberFormat, DataFormat> ConvertedFormats(AmdGpu::NumberConversion conversion) {
    using AmdGpu::NumberConversion;
    switch (conversion) {
    case NumberConversion::UintToUscaled:
        return {NumberFormat::Uscaled, DataFormat::Format8_8_8_8};
    case NumberConversion::SintToSscaled:
        return {NumberFormat::Sscaled, DataFormat::Format8_8_8_8};
    case NumberConversion::UnormToUbnorm:
        return {NumberFormat::Ubnorm, DataFormat::Format8_8_8_8};
    case NumberConversion::Sint8ToSnormNz:
        return {NumberFormat::SnormNz, DataFormat::Format8_8_8_8};
    case NumberConversion::Sint16ToSnormNz:
        return {NumberFormat::SnormNz, DataFormat::Format16_16_16_16};
    case NumberConversion::Uint32ToUnorm:
        return {NumberFormat::Unorm, DataFormat::Format32_32_32_32};
    case NumberConversion::SrgbToNorm:
        return {NumberFormat::Srgb, DataFormat::FormatBc6};
    default:
        return {NumberFormat::Unorm, DataFormat::FormatInvalid};
    }
}

// Sets a thread-local value for one scope and restores it on every way out.
template <typename T>
class Scoped {
public:
    // The old value is saved by the initializer list before the body overwrites the slot. The slot
    // is held by reference and must outlive this object.
    Scoped(T& slot_, T value) : slot{slot_}, previous{slot_} {
        slot = value;
    }
    ~Scoped() {
        slot = previous;
    }
    // A copy would restore the slot a second time, possibly after someone else had set it.
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    T& slot;
    T previous;
};

} // namespace

// Variants count from 1, so 1 becomes index 0: Float with Format32_32_32_32. The data format
// changes fastest, and every seventh step moves to the next number format. Adding
// NumAttribVariants before subtracting keeps 0 from wrapping below zero; it lands on the last
// variant, so callers must handle 0 as "none recorded" beforehand.
std::pair<NumberFormat, DataFormat> AttribVariant(u8 variant) {
    const u32 i = (static_cast<u32>(variant) + NumAttribVariants - 1) % NumAttribVariants;
    return {AttribNfmts[i / 7], AttribDfmts[i % 7]};
}

// Reads the eight magic bytes, a u32 count, then records of a u64 key, a length byte and that many
// variants. A wrong header gives an empty table; a truncated tail keeps the complete records
// before it. Integers are copied in host byte order, as SerializeAttribVariants writes them.
std::map<u64, std::vector<u8>> ParseAttribVariants(std::span<const u8> bytes) {
    std::map<u64, std::vector<u8>> table;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), AttribMagic, 8) != 0) {
        return table;
    }
    u32 count = 0;
    std::memcpy(&count, bytes.data() + 8, 4);
    size_t offset = 12;
    for (u32 i = 0; i < count; ++i) {
        // The offset never passes the end, so this subtraction cannot wrap. The check also stops a
        // count larger than the data really holds.
        if (bytes.size() - offset < 9) {
            break;
        }
        u64 key = 0;
        std::memcpy(&key, bytes.data() + offset, 8);
        const u8 n = bytes[offset + 8];
        offset += 9;
        // The length byte is checked against what remains before use. A first record with three
        // variants ends at 12 + 9 + 3 = 24, where the next one starts.
        if (bytes.size() - offset < n) {
            break;
        }
        // If a key occurs twice, the later record replaces the earlier one.
        table[key].assign(bytes.begin() + static_cast<ptrdiff_t>(offset),
                          bytes.begin() + static_cast<ptrdiff_t>(offset + n));
        offset += n;
    }
    return table;
}

// Writes the layout that ParseAttribVariants reads, so the two must change together. The map
// iterates in key order, which makes equal tables produce equal bytes.
std::vector<u8> SerializeAttribVariants(const std::map<u64, std::vector<u8>>& table) {
    std::vector<u8> bytes(AttribMagic, AttribMagic + 8);
    // Appends the raw bytes of the value, so the argument's type fixes the stored width.
    const auto put = [&bytes](const auto& value) {
        const u8* raw = reinterpret_cast<const u8*>(&value);
        bytes.insert(bytes.end(), raw, raw + sizeof(value));
    };
    // The cast matters: size() would otherwise be written as a size_t, wider than the four bytes
    // the parser reads.
    put(static_cast<u32>(table.size()));
    for (const auto& [key, variants] : table) {
        put(key);
        // Stored lengths are one byte; a longer list keeps its first 255 variants.
        const u8 n = static_cast<u8>(std::min<size_t>(variants.size(), 255));
        bytes.push_back(n);
        bytes.insert(bytes.end(), variants.begin(), variants.begin() + n);
    }
    return bytes;
}

// Loads the table on first use and returns a copy, so the caller holds nothing that depends on the
// lock. An empty result means no variants are known for the stage.
std::vector<u8> RecipeAttribVariants(u64 stage_hash) {
    std::scoped_lock lock{g_attrib_mutex};
    LoadAttribVariants();
    const auto it = g_attrib_variants.find(stage_hash);
    return it == g_attrib_variants.end() ? std::vector<u8>{} : it->second;
}

void SaveAttribVariants() {
    std::scoped_lock lock{g_attrib_mutex};
    const char* folder = LibraryFolder();
    // An empty table is not written, so a run that never loaded the file, or failed to, does not
    // replace it with nothing.
    if (g_attrib_variants.empty() || folder == nullptr) {
        return;
    }
    // Replaced whole, so a crash while saving leaves the old table or the new one, and a write
    // that fails costs this run's rewrite only.
    const std::filesystem::path path = std::filesystem::path{folder} / "attribs.bin";
    const std::vector<u8> bytes = SerializeAttribVariants(g_attrib_variants);
    const Common::FS::ReplaceResult result =
        Common::FS::ReplaceFile(path, bytes, Common::FS::TemporaryNameFor(path));
    if (!result.Ok()) {
        LOG_WARNING(Render_Vulkan, "Failed to write {}: {}", path.string(),
                    std::strerror(result.error));
    }
}

// Builds descriptors that agree with the specialization and returns them as pairs of flat buffer
// offset and word. RegenerateRecipeSpirv hands the list to the translator. In the bitset the
// buffers come first and the images follow; samplers have no bit.
std::vector<std::pair<u32, u32>> RecipeFlatWrites(const Shader::Info& info,
                                                  const Shader::StageSpecialization& spec) {
    std::vector<std::pair<u32, u32>> writes;
    const size_t num_buffers = info.buffers.size();
    for (size_t j = 0; j < std::min(num_buffers, spec.buffers.size()); ++j) {
        const Shader::BufferResource& resource = info.buffers[j];
        // Skipped buffers still occupy their index, so bit j and spec.buffers[j] stay aligned with
        // info.buffers[j].
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const Shader::BufferSpecialization& s = spec.buffers[j];
        AmdGpu::Buffer buffer{};
        // Without its bit the descriptor stays all zero, yet its words are still written below, so
        // the translator sees a null buffer.
        if (BitSet(spec, j)) {
            buffer.base_address = 0x1000;
            buffer.stride = s.stride;
            buffer.swizzle_enable = s.swizzle_enable;
            buffer.num_records = 0x7fffffff;
            // Unformatted buffers keep these selectors in plain order; the formatted case replaces
            // them with the recorded ones.
            buffer.dst_sel_x = 4;
            buffer.dst_sel_y = 5;
            buffer.dst_sel_z = 6;
            buffer.dst_sel_w = 7;
            if (s.is_formatted) {
                buffer.dst_sel_x = static_cast<u64>(s.dst_select.r);
                buffer.dst_sel_y = static_cast<u64>(s.dst_select.g);
                buffer.dst_sel_z = static_cast<u64>(s.dst_select.b);
                buffer.dst_sel_w = static_cast<u64>(s.dst_select.a);
                buffer.num_format = static_cast<u64>(s.num_format) & 7;
                buffer.data_format = static_cast<u64>(s.data_format) & 15;
            }
            // Element size and index stride are recorded into the descriptor only for swizzled
            // buffers and stay zero otherwise. The masks keep two bits of each.
            if (s.swizzle_enable) {
                buffer.element_size = s.element_size & 3;
                buffer.index_stride = s.index_stride & 3;
            }
        }
        PutSharp(buffer, resource.sharp_fetch, 4, writes);
    }
    for (size_t j = 0; j < std::min(info.images.size(), spec.images.size()); ++j) {
        const Shader::ImageResource& resource = info.images[j];
        const Shader::ImageSpecialization& s = spec.images[j];
        AmdGpu::Image image{};
        // Image bits start after all buffers, including the non-guest ones. With 3 buffers, image
        // 2 is bit 5.
        if (BitSet(spec, num_buffers + j)) {
            image.base_address = 0x100;
            image.width = 0x3ff;
            image.height = 0x3ff;
            image.pitch = 0x3ff;
            image.depth = 0;
            image.type = static_cast<u64>(s.type);
            auto formats = std::pair{s.is_integer ? NumberFormat::Uint
                                     : s.is_srgb  ? NumberFormat::Srgb
                                                  : NumberFormat::Unorm,
                                     DataFormat::Format8_8_8_8};
            const u32 conversion = static_cast<u32>(s.num_conversion);
            // The format is settled in three steps, each overriding the last: the integer or sRGB
            // flags, then a known conversion, then depth. The range check keeps ConvertedFormats
            // from returning its invalid default.
            if (conversion >= 1 && conversion <= 7) {
                formats = ConvertedFormats(s.num_conversion);
            }
            if (resource.is_depth) {
                formats = {NumberFormat::Float, DataFormat::Format32};
            }
            image.num_format = static_cast<u64>(formats.first);
            image.data_format = static_cast<u64>(formats.second);
            const AmdGpu::CompMapping identity{.r = AmdGpu::CompSwizzle::Red,
                                               .g = AmdGpu::CompSwizzle::Green,
                                               .b = AmdGpu::CompSwizzle::Blue,
                                               .a = AmdGpu::CompSwizzle::Alpha};
            // The recorded selectors are used for storage images alone; other images get the
            // identity mapping. The reference is valid because both candidates outlive its use.
            const AmdGpu::CompMapping& select = s.is_storage ? s.dst_select : identity;
            image.dst_sel_x = static_cast<u64>(select.r);
            image.dst_sel_y = static_cast<u64>(select.g);
            image.dst_sel_z = static_cast<u64>(select.b);
            image.dst_sel_w = static_cast<u64>(select.a);
            // Bindings count mip levels here: 5 bindings give last level 4. Zero is handled apart
            // because subtracting one would wrap.
            image.last_level = s.num_bindings == 0 ? 0 : s.num_bindings - 1;
        }
        // An r128 descriptor has only its first four dwords to fetch, a full one has eight.
        PutSharp(image, resource.sharp_fetch, resource.is_r128 ? 4 : 8, writes);
    }
    for (size_t j = 0; j < std::min(info.samplers.size(), spec.samplers.size()); ++j) {
        AmdGpu::Sampler sampler{};
        sampler.force_unnormalized = spec.samplers[j].force_unnormalized;
        sampler.force_degamma = spec.samplers[j].force_degamma;
        PutSharp(sampler, info.samplers[j].sharp_fetch, 4, writes);
    }
    return writes;
}

// Builds one descriptor table per sgpr_base, shared by the attributes that name it.
// RegenerateRecipeSpirv then points the user data at these tables.
std::map<u32, std::vector<u32>> RecipeVertexTables(const Shader::StageSpecialization& spec,
                                                   std::span<const u8> variants) {
    std::map<u32, std::vector<u32>> tables;
    const auto& attributes = spec.fetch_shader_data.attributes;
    for (size_t a = 0; a < std::min<size_t>(attributes.size(), spec.vs_attribs.size()); ++a) {
        const Shader::Gcn::VertexAttribute& attribute = attributes[a];
        const Shader::VsAttribSpecialization& vs = spec.vs_attribs[a];
        std::vector<u32>& table = tables[attribute.sgpr_base];
        const size_t end = size_t{attribute.dword_offset} + 4;
        // Grows the table to cover this attribute, with any gaps left zero. An attribute at dword
        // 4 needs 8 dwords and fills words 4 to 7.
        if (table.size() < end) {
            table.resize(end);
        }
        std::pair<NumberFormat, DataFormat> formats;
        // A variant of 0, or an attribute past the end of the list, falls back to four 32-bit
        // components of the recorded number class.
        if (a < variants.size() && variants[a] != 0) {
            formats = AttribVariant(variants[a]);
        } else {
            formats = {vs.num_class == AmdGpu::NumberClass::Sint   ? NumberFormat::Sint
                       : vs.num_class == AmdGpu::NumberClass::Uint ? NumberFormat::Uint
                                                                   : NumberFormat::Float,
                       DataFormat::Format32_32_32_32};
        }
        // Taken only after the resize, which may move the storage.
        u32* words = table.data() + attribute.dword_offset;
        words[0] = 0x00001000;
        words[1] = 0x00100000;
        words[2] = 0x7fffffff;
        // Selectors fill bits 0 to 11, the number format bits 12 to 14 and the data format bits 15
        // to 18. Selectors 0xFAC with formats numbered 7 and 14 give 0x77FAC.
        words[3] = ComponentSelects(vs.dst_select) |
                   ((static_cast<u32>(formats.first) & 7) << 12) |
                   ((static_cast<u32>(formats.second) & 15) << 15);
    }
    return tables;
}

// Finds the recorded stage's code in the game folder by hash, rebuilds the inputs it was
// specialized on and translates it again. An unknown hash, a failed read, a table register out of
// range or an exception from the translator all end in nullopt.
std::optional<std::vector<u32>> RegenerateRecipeSpirv(const Shader::Profile& profile,
                                                      const Shader::Info& recorded,
                                                      const Shader::StageSpecialization& spec,
                                                      std::span<const u8> variants,
                                                      const char* game_dir) {
    if (game_dir == nullptr) {
        return std::nullopt;
    }
    const auto& locations = ShaderLocations(game_dir);
    const auto location = locations.find(recorded.pgm_hash);
    if (location == locations.end()) {
        return std::nullopt;
    }
    const ShaderLoc& loc = location->second;
    std::vector<u32> code(loc.dwords);
    {
        std::FILE* file = std::fopen(loc.path.c_str(), "rb");
        if (file == nullptr) {
            return std::nullopt;
        }
        // The stage counts as read only if the seek works and every dword arrives. The file is
        // closed before the result is tested, so both outcomes release it.
        const bool read = fseeko(file, static_cast<off_t>(loc.offset), SEEK_SET) == 0 &&
                          std::fread(code.data(), 4, code.size(), file) == code.size();
        std::fclose(file);
        if (!read || code.empty()) {
            return std::nullopt;
        }
    }

    // Both locals are used through raw pointers during translation, so they have to stay alive and
    // unchanged until it ends.
    const std::vector<std::pair<u32, u32>> flat_writes = RecipeFlatWrites(recorded, spec);
    const std::map<u32, std::vector<u32>> tables = RecipeVertexTables(spec, variants);
    std::array<u32, 16> user_data{};
    for (const auto& [sgpr_base, table] : tables) {
        // A table address takes two consecutive registers of the 16, so 14 is the last base that
        // fits.
        if (sgpr_base + 1 > 15) {
            return std::nullopt;
        }
        // This is a host address, split into its low and high halves, in place of the guest
        // pointer the registers would hold in a real draw.
        const u64 address = reinterpret_cast<u64>(table.data());
        user_data[sgpr_base] = static_cast<u32>(address);
        user_data[sgpr_base + 1] = static_cast<u32>(address >> 32);
    }

    const Shader::ShaderParams params{user_data, code, recorded.pgm_hash};
    // Starts from a fresh Info carrying over only the stages and the hash, so the translator
    // gathers its resources anew.
    Shader::Info info{recorded.hw_stage, recorded.sw_stage, params};
    Shader::RuntimeInfo runtime = spec.runtime_info;
    Shader::Backend::Bindings bindings = spec.start;
    Shader::Pools pools;
    // These guards must be in place before translation starts. They are undone in reverse order on
    // return or exception, so a later translation on this thread sees the previous values.
    const Scoped recipe{kel::recipe_hash, recorded.pgm_hash};
    const Scoped aot{Shader::Info::aot_translation, true};
    const Scoped writes{Shader::Info::aot_flat_writes, &flat_writes};
    const Scoped throws{kel::assert_throws, true};
    // Passed as an untyped pointer into spec, or null when no fetch shader was recorded.
    const Scoped fetch{Shader::Info::aot_fetch,
                       spec.fetch_shader_data.size != 0
                           ? static_cast<const void*>(&spec.fetch_shader_data)
                           : nullptr};
    try {
        Shader::IR::Program program = Shader::TranslateProgram(code, pools, info, runtime, profile);
        return Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace Vulkan
