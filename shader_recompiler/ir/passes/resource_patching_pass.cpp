/*
 * Turns discovered descriptors into numbered resource bindings and rewrites the instructions that
 * use them. ResourcePatchingPass goes over the records twice. The first run builds a fetch recipe
 * for each descriptor, merges equal resources in Info and puts the binding number in argument 0.
 * The second run relies on those numbers to turn guest buffer addresses into element indices, and
 * replaces data share operations with operations on one shared buffer. Binding numbers are
 * positions in the Info lists, so entries must not be moved or removed once a number has been
 * handed out.
 */
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader {
// When false, the stride found in the descriptor during translation is baked into the shader. When
// true, PatchBufferArgs makes compute shaders read it at run time where possible. It is a single
// global, so it applies to every translation.
bool dynamic_buffer_stride = false;
}

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Type;
using IR::Value;

// Reserved value for a dword whose place in the flattened data is unknown. BuildFetch gives up the
// whole descriptor when it meets one.
constexpr SharpLocation NotLocated = 0xFFFF;

bool IsBufferInst(Opcode op) {
    return op == Opcode::ReadConstBuffer ||
           InRange(op, Opcode::LoadBufferU8, Opcode::BufferAtomicFCmpSwap32);
}

bool IsBufferStore(Opcode op) {
    return InRange(op, Opcode::StoreBufferU8, Opcode::StoreBufferFormatF32);
}

bool IsBufferAtomic(Opcode op) {
    return InRange(op, Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicFCmpSwap32);
}

bool IsImageAtomic(Opcode op) {
    return InRange(op, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
}

bool IsImageInst(Opcode op) {
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return true;
    default:
        return IsImageAtomic(op);
    }
}

// Feeds both UsedTypes and ElementShift, which keeps the declared type (U64) and the address shift
// (3) of an atomic in step.
bool Is64BitBufferAtomic(Opcode op) {
    switch (op) {
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return true;
    default:
        return false;
    }
}

// Finds where a descriptor dword lies in the flattened data. User data is located by its register
// number, while constant reads carry their offset in the instruction flags.
SharpLocation SharpLocationFromSource(const Inst& source) {
    u32 location = 0;
    switch (source.GetOpcode()) {
    case Opcode::GetUserData:
        // Returns at once because register 0 is a real location, whereas an offset of 0 means "not
        // flattened" for the constant reads below.
        return static_cast<SharpLocation>(source.Arg(0).ScalarReg());
    case Opcode::ReadConstBuffer:
        location = static_cast<u32>(source.Flags<IR::BufferInstInfo>().flatbuf_off_dw);
        break;
    case Opcode::ReadConst:
        location = source.Flags<u32>() & 0xFFFF;
        break;
    default:
        break;
    }
    if (location == 0) {
        LOG_WARNING(Render_Recompiler, "Sharp source was not flatenned");
        return NotLocated;
    }
    return static_cast<SharpLocation>(location);
}

// Turns the dwords into a recipe: an offset and a load_mask bit for each loaded one, a literal for
// each constant one. If dwords 0 and 1 come from offsets 8 and 9 and the other two are immediates,
// the mask is 0b0011 and the summary stays MultiLoad.
template <typename Descriptor>
SharpFetch<Descriptor> BuildFetch(const SharpReference& sharp) {
    SharpFetch<Descriptor> fetch{};
    fetch.summary = SharpSummary::MultiLoad;
    const u32 count = std::min<u32>(sharp.num_dwords, SharpFetch<Descriptor>::NumWords);
    for (u32 i = 0; i < count; ++i) {
        const Value dword = sharp.dwords[i];
        if (const Inst* const source = dword.TryInst()) {
            const SharpLocation location = SharpLocationFromSource(*source);
            fetch.offsets[i] = location;
            fetch.load_mask |= static_cast<u8>(1U << i);
            // One lost dword makes the whole descriptor Invalid, yet the loop goes on, so the
            // remaining offsets and immediates are still filled in.
            if (location == NotLocated) {
                fetch.summary = SharpSummary::Invalid;
            }
        } else {
            fetch.immediates[i] = dword.U32();
        }
    }
    if (fetch.summary == SharpSummary::Invalid) {
        return fetch;
    }
    // Offsets 8, 9, 10, 11 without immediates allow a SingleLoad; 8, 9, 12, 13 do not. Starting
    // from count > 0 keeps an empty reference from passing as consecutive.
    bool consecutive = count > 0;
    for (u32 i = 0; i < count; ++i) {
        consecutive = consecutive && (fetch.load_mask >> i) & 1 &&
                      u32{fetch.offsets[i]} == u32{fetch.offsets[0]} + i;
    }
    if (consecutive) {
        fetch.summary = SharpSummary::SingleLoad;
    }
    return fetch;
}

// Hands out binding numbers for the resource lists in Info. Each Add looks for an equal entry
// first, so instructions that use the same descriptor in the same way share a binding, and appends
// only if there is none. It keeps a reference, so Info has to outlive it.
class Descriptors {
public:
    explicit Descriptors(Info& info_) : info{info_} {}

    u32 Add(const BufferResource& desc) {
        for (u32 i = 0; i < info.buffers.size(); ++i) {
            BufferResource& existing = info.buffers[i];
            if (existing.sharp_fetch == desc.sharp_fetch && existing.post_op == desc.post_op &&
                existing.post_op_dw1_mask == desc.post_op_dw1_mask &&
                existing.buffer_type == desc.buffer_type) {
                // Usage is merged and not compared: a load and a store through one descriptor end
                // in a single entry that is marked as written and carries both element types.
                existing.used_types |= desc.used_types;
                existing.is_written |= desc.is_written;
                existing.is_formatted |= desc.is_formatted;
                return i;
            }
        }
        Append(info.buffers, desc);
        return static_cast<u32>(info.buffers.size() - 1);
    }

    u32 Add(const ImageResource& desc) {
        for (u32 i = 0; i < info.images.size(); ++i) {
            ImageResource& existing = info.images[i];
            // The constant mip index is part of the key, so fallback writes to mip 0 and mip 1 of
            // one image get two bindings.
            if (existing.sharp_fetch == desc.sharp_fetch && existing.is_array == desc.is_array &&
                existing.constant_mip_index == desc.constant_mip_index &&
                existing.mip_fallback_mode == desc.mip_fallback_mode &&
                existing.post_op == desc.post_op) {
                existing.is_atomic |= desc.is_atomic;
                existing.is_written |= desc.is_written;
                return i;
            }
        }
        Append(info.images, desc);
        return static_cast<u32>(info.images.size() - 1);
    }

    u32 Add(const SamplerResource& desc) {
        for (u32 i = 0; i < info.samplers.size(); ++i) {
            const SamplerResource& existing = info.samplers[i];
            // Depth use is part of the key: one sampler descriptor used with a depth image and a
            // non-depth image takes two entries.
            if (existing.sharp_fetch == desc.sharp_fetch && existing.post_op == desc.post_op &&
                existing.post_op_tsharp_dw3_off == desc.post_op_tsharp_dw3_off &&
                existing.is_depth == desc.is_depth) {
                return i;
            }
        }
        Append(info.samplers, desc);
        return static_cast<u32>(info.samplers.size() - 1);
    }

    // Gives no index back, because FMask instructions are replaced and not bound. The list holds
    // each location once.
    void AddFmask(SharpLocation location) {
        for (const FMaskResource& existing : info.fmasks) {
            if (existing.sharp_idx == location) {
                return;
            }
        }
        Append(info.fmasks, FMaskResource{location});
    }

private:
    // A full list fails the translation of this shader only.
    template <typename List, typename T>
    static void Append(List& list, const T& value) {
        // Checked before the push, so the list stays within its capacity and the bindings already
        // handed out are unaffected by the failure.
        if (list.size() >= list.capacity()) {
            throw std::length_error("shader resource list is full");
        }
        list.push_back(value);
    }

    Info& info;
};

// Gives the element types through which an instruction reaches its buffer. Descriptors::Add ORs
// them together over the users of a binding.
Type UsedTypes(Opcode op, const Profile& profile) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return Type::U8;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return Type::U16;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
        return Type::U64;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        return profile.supports_buffer_fp32_atomic_min_max ? Type::F32 : Type::U32;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        // The element size of a formatted access depends on the data format, so several widths are
        // declared at once.
        return Type::U8 | Type::U16 | Type::U32 | Type::F32;
    default:
        return Is64BitBufferAtomic(op) ? Type::U64 : Type::U32;
    }
}

// First half of the buffer work: registers the resource and swaps the descriptor in argument 0 for
// its binding number. The address is left alone until PatchBufferArgs, which reads that number
// back.
void PatchBufferSharp(Inst& inst, const SharpReference& sharp, Descriptors& descriptors,
                      const Profile& profile) {
    const Opcode op = inst.GetOpcode();
    BufferResource desc{};
    desc.sharp_fetch = BuildFetch<AmdGpu::Buffer>(sharp);
    desc.used_types = UsedTypes(op, profile);
    desc.buffer_type = BufferType::Guest;
    // Atomics count as writes, since they modify memory even if their result is unused.
    desc.is_written = IsBufferStore(op) || IsBufferAtomic(op);
    desc.is_formatted = op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
    desc.post_op = sharp.post_op;
    desc.post_op_dw1_mask = sharp.post_op_data.dw1_mask;
    const u32 binding = descriptors.Add(desc);
    (void)inst.GetParent();
    inst.SetArg(0, Value{binding});
}

// Reduces an array type to its single-layer form when the instruction does not address layers, so
// that coordinate positions follow the instruction. A Color2DArray image used without is_array is
// treated as Color2D.
AmdGpu::ImageType ViewType(AmdGpu::ImageType type, bool is_array) {
    using AmdGpu::ImageType;
    if (is_array) {
        return type;
    }
    switch (type) {
    case ImageType::Color1DArray:
        return ImageType::Color1D;
    case ImageType::Color2DArray:
        return ImageType::Color2D;
    case ImageType::Color2DMsaaArray:
        return ImageType::Color2DMsaa;
    default:
        return type;
    }
}

// FMask images hold the fragment map of a multisampled colour image; reads see the identity map.
void PatchFmaskInst(Inst& inst, const AmdGpu::Image& image, SharpLocation dw0,
                    Descriptors& descriptors) {
    // New instructions go in front of the one being replaced, so their results are defined before
    // its users run.
    IR::IREmitter ir{*inst.GetParent(), IteratorOf(inst)};
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead: {
        // Each nibble holds its own sample number: nibble 5 of the first word is 5 and nibble 0 of
        // the second is 8. The words are bit cast and not converted, because the result vector
        // consists of floats and the exact bits have to survive.
        const Value identity = ir.CompositeConstruct(
            ir.BitCast<IR::F32>(ir.Imm32(0x76543210U)), ir.BitCast<IR::F32>(ir.Imm32(0xFEDCBA98U)),
            ir.Imm32(0.0f), ir.Imm32(0.0f));
        inst.ReplaceUsesWith(identity);
        return;
    }
    case Opcode::ImageQueryDimensions: {
        // Width and height go in as constants taken from the current descriptor. Its location is
        // noted in info.fmasks, since no image binding remains to show that the shader depends on
        // it.
        const Value dims = ir.CompositeConstruct(
            ir.Imm32(static_cast<u32>(image.width)), ir.Imm32(static_cast<u32>(image.height)),
            ir.Imm32(1U), ir.Imm32(1U));
        inst.ReplaceUsesWith(dims);
        descriptors.AddFmask(dw0);
        return;
    }
    case Opcode::ImageQueryLod:
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f),
                                                   ir.Imm32(0.0f)));
        return;
    default:
        ASSERT_MSG(op != Opcode::ImageWrite && !IsImageAtomic(op),
                   "FMask storage instructions are not supported");
        UNREACHABLE_MSG("Can't patch fmask instruction {}", op);
    }
}

// Registers the image, and for sampling also the sampler, then replaces the handle with binding
// numbers. Unlike the buffer path it needs the descriptor contents right away: the image type
// tells where the lod coordinate sits, and the data format tells whether this is an FMask.
void PatchImageSharp(Inst& inst, const ResourceDiscovery& record, Info& info,
                     Descriptors& descriptors, const Profile& profile) {
    const auto flags = inst.Flags<IR::TextureInstInfo>();
    const Opcode op = inst.GetOpcode();
    ImageResource desc{};
    desc.sharp_fetch = BuildFetch<AmdGpu::Image>(record.sharps[0]);
    desc.is_depth = flags.is_depth != 0;
    desc.is_array = flags.is_array != 0;
    desc.is_r128 = flags.is_r128 != 0;
    desc.is_atomic = IsImageAtomic(op);
    desc.is_written = op == Opcode::ImageWrite || desc.is_atomic;
    desc.post_op = record.sharps[0].post_op;
    const AmdGpu::Image image = desc.GetSharp(info);
    ASSERT(image.GetType() != AmdGpu::ImageType::Invalid);
    // Without host support for a lod on storage images, the lod has to be picked out of the
    // coordinates and handled through the binding. It follows the coordinates of the view: index 1
    // after one component, 2 after two and 3 after three.
    if (desc.is_written && flags.has_lod && !profile.supports_image_load_store_lod) {
        using AmdGpu::ImageType;
        const ImageType view = ViewType(image.GetType(), desc.is_array);
        u32 lod_index = 0;
        switch (view) {
        case ImageType::Color1D:
            lod_index = 1;
            break;
        case ImageType::Color2D:
        case ImageType::Color1DArray:
            lod_index = 2;
            break;
        case ImageType::Color3D:
        case ImageType::Cube:
        case ImageType::Color2DArray:
            lod_index = 3;
            break;
        default:
            UNREACHABLE_MSG("Invalid image type {}", static_cast<u32>(view));
        }
        const Inst* const coords = inst.Arg(1).TryInst();
        ASSERT(coords && lod_index < coords->NumArgs());
        const Value lod = coords->Arg(lod_index);
        // A constant lod settles the mip during translation and becomes part of the resource key.
        // A computed one is known only when the shader runs.
        if (lod.IsImmediate()) {
            desc.mip_fallback_mode = MipStorageFallbackMode::ConstantIndex;
            desc.constant_mip_index = static_cast<u8>(lod.U32());
        } else {
            desc.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
        }
    }
    // Comes before descriptors.Add, so an FMask image takes up no image binding.
    if (AmdGpu::IsFmask(image.GetRawDataFmt())) {
        PatchFmaskInst(inst, image, desc.sharp_fetch.offsets[0], descriptors);
        return;
    }
    (void)inst.GetParent();
    const u32 image_index = descriptors.Add(desc);
    if (op != Opcode::ImageSampleRaw) {
        inst.SetArg(0, Value{image_index});
        return;
    }
    const SharpReference& sampler_ref = record.sharps[1];
    SamplerResource sampler{};
    sampler.sharp_fetch = BuildFetch<AmdGpu::Sampler>(sampler_ref);
    sampler.post_op = sampler_ref.post_op;
    // Stays at the sentinel unless the sampler edit depends on an image dword. In that case the
    // location of this dword is stored, so the condition can be evaluated from fetched data.
    sampler.post_op_tsharp_dw3_off = NotLocated;
    if (const Inst* const lod_prod = sampler_ref.post_op_data.lod_prod.TryInst()) {
        sampler.post_op_tsharp_dw3_off = SharpLocationFromSource(*lod_prod);
    }
    sampler.is_depth = desc.is_depth;
    const u32 sampler_index = descriptors.Add(sampler);
    // Both numbers share one immediate: image 3 with sampler 2 gives 0x00020003. The image index
    // must fit in 16 bits for this to hold.
    inst.SetArg(0, Value{image_index | (sampler_index << 16)});
}

// Gives the log2 of the element size in bytes, by which a byte address is shifted to get an
// element index. With a shift of 2, byte 12 is element 3.
u32 ElementShift(const Inst& inst, const AmdGpu::Buffer& buffer) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return 0;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return 1;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
        return 3;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32: {
        const auto flags = inst.Flags<IR::BufferInstInfo>();
        // A format on the instruction takes priority; zero there means that the one in the
        // descriptor applies.
        const u32 format = flags.inst_data_fmt != 0 ? static_cast<u32>(flags.inst_data_fmt)
                                                    : static_cast<u32>(buffer.data_format);
        switch (format) {
        case 0:
        case 1:
        case 15:
            return 0;
        case 2:
        case 3:
            return 1;
        default:
            return 2;
        }
    }
    default:
        return Is64BitBufferAtomic(op) ? 3 : 2;
    }
}

// Builds an element index from the index, the voffset, the soffset and the instruction offset. The
// general path forms a byte address and shifts it at the end, while the short path applies the
// shift to its constants beforehand.
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const Inst& inst, const Info& info,
                               const AmdGpu::Buffer& buffer, u32 stride,
                               const std::optional<IR::U32>& dynamic_stride) {
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    const u32 shift = ElementShift(inst, buffer);
    const IR::U32 index_arg = IR::GetBufferAddressComponent(&inst, 0);
    const IR::U32 voffset = IR::GetBufferAddressComponent(&inst, 1);
    const IR::U32 soffset = IR::GetBufferAddressComponent(&inst, 2);
    const u32 inst_offset = static_cast<u32>(flags.inst_offset);
    const u32 align = 1U << shift;
    // The address is index * stride + constant here, and both constants are multiples of the
    // element size, so they can be shifted up front without loss. Stride 16, constant 8 and shift
    // 2 give index * 4 + 2. A run-time stride rules this out, as its value is unknown during
    // translation.
    if (!dynamic_stride && flags.index_enable && !flags.voffset_enable && soffset.IsImmediate() &&
        !buffer.swizzle_enable && !buffer.add_tid_enable && stride % align == 0 &&
        (inst_offset + soffset.U32()) % align == 0) {
        const IR::U32 scaled = ir.IMul(index_arg, ir.Imm32(stride >> shift));
        return ir.IAdd(scaled, ir.Imm32((inst_offset + soffset.U32()) >> shift));
    }
    IR::U32 index = ir.Imm32(0U);
    if (flags.index_enable) {
        index = ir.IAdd(index_arg, ir.Imm32(0U));
    }
    // Adding the lane number makes lanes with the same index land on different records.
    if (buffer.add_tid_enable) {
        ASSERT_MSG(info.hw_stage == HwStage::Compute,
                   "Thread ID buffer addressing is not supported outside of compute.");
        index = ir.IAdd(ir.LaneId(), index);
    }
    IR::U32 offset = ir.IAdd(soffset, ir.Imm32(inst_offset));
    if (flags.voffset_enable) {
        offset = ir.IAdd(voffset, offset);
    }
    const IR::U32 stride_value = dynamic_stride ? *dynamic_stride : ir.Imm32(stride);
    IR::U32 address;
    // Swizzled buffers interleave the elements of index_stride records. Take index_stride 32,
    // element_size 4, stride 16, index 33 and offset 4: the index splits into 1 and 1, the offset
    // into 1 and 0, the block is 1 * 16 + 1 * 4 = 20, and the address is 20 * 32 + 1 * 4 + 0 =
    // 644.
    if (buffer.swizzle_enable) {
        const IR::U32 index_stride = ir.Imm32(buffer.GetIndexStride());
        const IR::U32 element_size = ir.Imm32(2U << buffer.element_size);
        const IR::U32 index_msb = ir.IDiv(index, index_stride);
        const IR::U32 index_lsb = ir.IMod(index, index_stride);
        const IR::U32 offset_msb = ir.IDiv(offset, element_size);
        const IR::U32 offset_lsb = ir.IMod(offset, element_size);
        const IR::U32 block =
            ir.IAdd(ir.IMul(index_msb, stride_value), ir.IMul(offset_msb, element_size));
        address = ir.IAdd(ir.IAdd(ir.IMul(block, index_stride), ir.IMul(index_lsb, element_size)),
                          offset_lsb);
    } else {
        address = ir.IAdd(ir.IMul(stride_value, index), offset);
    }
    // The shift drops the low bits, so the index names the element that contains the byte: with a
    // shift of 2, both 644 and 646 become 161.
    if (shift > 0) {
        address = ir.ShiftRightLogical(address, ir.Imm32(shift));
    }
    return address;
}

// Second half of the buffer work. Argument 0 must already hold the binding set by
// PatchBufferSharp. The descriptor contents are read here to choose the addressing mode.
void PatchBufferArgs(Inst& inst, Info& info) {
    const u32 binding = inst.Arg(0).U32();
    const BufferResource& resource = info.buffers[binding];
    const AmdGpu::Buffer buffer = resource.GetSharp(info);
    // Constant buffer reads keep their address argument as it is.
    if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
        return;
    }
    const auto flags = inst.Flags<IR::BufferInstInfo>();
    IR::IREmitter ir{*inst.GetParent(), IteratorOf(inst)};
    std::optional<IR::U32> dynamic_stride;
    // A run-time stride matters only if an index or a lane number is multiplied by it, and it can
    // be read only if dword 1 is loaded from flattened data, which bit 1 of load_mask tells. In
    // other cases the constant stride is used.
    if (info.hw_stage == HwStage::Compute && dynamic_buffer_stride &&
        (flags.index_enable || buffer.add_tid_enable) &&
        resource.sharp_fetch.summary != SharpSummary::Invalid &&
        (resource.sharp_fetch.load_mask & 2) != 0) {
        // Both address arguments are zero; the flags carry the flattened location of dword 1, the
        // same place where SharpLocationFromSource looks for it.
        Inst* const read = &*inst.GetParent()->PrependNewInst(
            IteratorOf(inst), Opcode::ReadConst,
            {ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U)), ir.Imm32(0U)},
            u32{resource.sharp_fetch.offsets[1]});
        IR::U32 dw1{Value{read}};
        // The guest's own edit of dword 1 has to be redone before the extraction, because the mask
        // may set stride bits.
        if (resource.post_op == SharpFetchPostOp::BitwiseOrDw1WithImm) {
            dw1 = ir.BitwiseOr(dw1, ir.Imm32(resource.post_op_dw1_mask));
        }
        // The stride sits in bits 16 to 29, so a dword of 0x00100000 gives 16.
        dynamic_stride = ir.BitFieldExtract(dw1, ir.Imm32(16U), ir.Imm32(14U));
    }
    const IR::U32 address = CalculateBufferAddress(ir, inst, info, buffer,
                                                   static_cast<u32>(buffer.stride), dynamic_stride);
    inst.SetArg(1, address);
}

// A masked bit count over exec of this lane in the given half, or an empty value.
Value IsMbcntWithExec(const Value& value, bool hi, const Value& exec) {
    // Matched from the outside in: the count's mask has to be the requested half of an unpacked
    // ballot. What comes back is the value the count adds to, which lets callers follow the chain
    // from the low half to the high half and on to its start.
    const Inst* const count = value.TryInst();
    if (!count || count->GetOpcode() != Opcode::MaskedBitCount32 || !count->Arg(2).IsImmediate() ||
        count->Arg(2).U1() != hi) {
        return {};
    }
    const Inst* const extract = count->Arg(0).TryInst();
    if (!extract || extract->GetOpcode() != Opcode::CompositeExtractU32x2 ||
        !extract->Arg(1).IsImmediate() || extract->Arg(1).U32() != (hi ? 1U : 0U)) {
        return {};
    }
    const Inst* const unpack = extract->Arg(0).TryInst();
    if (!unpack || unpack->GetOpcode() != Opcode::UnpackUint2x32) {
        return {};
    }
    const Inst* const ballot = unpack->Arg(0).TryInst();
    if (!ballot || ballot->GetOpcode() != Opcode::Ballot) {
        return {};
    }
    if (!hi && ballot->Arg(0) != exec) {
        return {};
    }
    return count->Arg(1);
}

// Uses are counted, not users, so an instruction that takes the value in two operands trips the
// assertion too. Uses by other opcodes are ignored.
Inst* FindUniqueUser(const Inst& inst, std::initializer_list<Opcode> ops) {
    Inst* found = nullptr;
    for (const IR::Use& use : inst.Uses()) {
        if (std::ranges::find(ops, use.user->GetOpcode()) != ops.end()) {
            ASSERT_MSG(!found, "FindUniqueUser: more than one user of {}", inst.GetOpcode());
            found = use.user;
        }
    }
    ASSERT_MSG(found, "FindUniqueUser: no user of {}", inst.GetOpcode());
    return found;
}

// The guest adds the lane's rank among active lanes to the wave's counter value; the host does
// one atomic per invocation, so that rank goes.
void RemoveAppendBufferLaneOffset(Inst& inst) {
    const bool is_append = inst.GetOpcode() == Opcode::DataAppend;
    const Value exec = inst.Arg(1);
    // Copied first, because replacing the low count with this instruction further down adds to the
    // very list being walked.
    const std::vector<IR::Use> uses(inst.Uses().begin(), inst.Uses().end());
    for (const IR::Use& use : uses) {
        Inst* const q = use.user;
        const Opcode op = q->GetOpcode();
        if (op == Opcode::IAdd32 || op == Opcode::ISub32) {
            Inst* target = q;
            u32 operand = use.operand == 0 ? 1 : 0;
            Value candidate = q->Arg(operand);
            // A constant beside the counter moves the rank one instruction further out. In counter
            // - 1 - rank, q is counter - 1 and target becomes the subtraction of rank.
            if (candidate.IsImmediate()) {
                const u32 k = candidate.U32();
                ASSERT_MSG(k == 1 || (!is_append && k == ~0U),
                           "Unexpected constant offset {} to DataConsume result", k);
                target = FindUniqueUser(*q, {Opcode::IAdd32, Opcode::ISub32});
                operand = target->Arg(0) == Value{q} ? 1 : 0;
                candidate = target->Arg(operand);
            }
            // The rank is a low half count that starts from a high half count, which in turn
            // starts from 0. Checking the full chain keeps an unrelated operand from being zeroed.
            const Value high = IsMbcntWithExec(candidate, false, exec);
            ASSERT(!high.IsEmpty());
            ASSERT(IsMbcntWithExec(high, true, exec) == Value{0U});
            // The addition or subtraction itself stays and now passes its other operand through.
            target->SetArg(operand, Value{0U});
        } else if (op == Opcode::MaskedBitCount32) {
            // Here the counts start from the counter itself, so there is no separate addition to
            // patch. The low count is the final sum, and its users get the plain counter instead.
            ASSERT(is_append);
            ASSERT(IsMbcntWithExec(Value{q}, true, exec) == Value{&inst});
            Inst* const low = FindUniqueUser(*q, {Opcode::MaskedBitCount32});
            ASSERT(IsMbcntWithExec(Value{low}, false, exec) == Value{q});
            low->ReplaceUsesWith(Value{&inst});
        }
    }
}

void PatchGlobalDataShareAccess(Inst& inst, Info& info, Descriptors& descriptors) {
    // Each call builds the same key, so the data share accesses of a shader end up on one binding.
    // As this happens in the second run, it comes after the guest buffers.
    BufferResource gds{};
    gds.sharp_fetch.summary = SharpSummary::MultiLoad;
    gds.used_types = Type::U32;
    gds.buffer_type = BufferType::GdsBuffer;
    gds.is_written = true;
    const u32 binding = descriptors.Add(gds);
    // Taken after Add so that it refers to the registered entry; the cases below widen the element
    // types of that entry, not of the local copy.
    BufferResource& resource = info.buffers[binding];
    IR::IREmitter ir{*inst.GetParent(), IteratorOf(inst)};
    const Value handle = ir.Imm32(binding);
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        // Has to run before the uses move to the new atomic, as it walks the uses of this
        // instruction and compares operands with it.
        RemoveAppendBufferLaneOffset(inst);
        const Value address = inst.Arg(0);
        const Value result = op == Opcode::DataAppend
                                 ? ir.BufferAtomicIAdd(handle, address, ir.Imm32(1U), {})
                                 : ir.BufferAtomicISub(handle, address, ir.Imm32(1U), {});
        inst.ReplaceUsesWith(result);
        return;
    }
    const IR::U32 a{inst.Arg(0)};
    // Turns the byte address into an element index: at(2) maps 0x20 to 8 for 32-bit data.
    const auto at = [&](u32 shift) { return ir.ShiftRightLogical(a, ir.Imm32(shift)); };
    const Value data = inst.NumArgs() > 1 ? inst.Arg(1) : Value{};
    Value result;
    switch (op) {
    case Opcode::LoadSharedU16:
        resource.used_types |= Type::U16;
        result = ir.LoadBufferU16(handle, at(1), {});
        break;
    case Opcode::WriteSharedU16:
        resource.used_types |= Type::U16;
        // A store has no result to pass on, so the old instruction is invalidated and the common
        // replacement at the end is skipped.
        ir.StoreBufferU16(handle, at(1), IR::U16{data}, {});
        inst.Invalidate();
        return;
    case Opcode::LoadSharedU32:
        result = ir.LoadBufferU32(1, handle, at(2), {});
        break;
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, at(2), data, {});
        inst.Invalidate();
        return;
    case Opcode::LoadSharedU64:
        resource.used_types |= Type::U64;
        result = ir.LoadBufferU64(handle, at(3), {});
        break;
    case Opcode::WriteSharedU64:
        resource.used_types |= Type::U64;
        ir.StoreBufferU64(handle, at(3), IR::U64{data}, {});
        inst.Invalidate();
        return;
    case Opcode::SharedAtomicIAdd32:
        result = ir.BufferAtomicIAdd(handle, at(2), data, {});
        break;
    case Opcode::SharedAtomicISub32:
        result = ir.BufferAtomicISub(handle, at(2), data, {});
        break;
    case Opcode::SharedAtomicIAdd64:
        resource.used_types |= Type::U64;
        result = ir.BufferAtomicIAdd(handle, at(3), data, {});
        break;
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
        // Both signs share a case; the comparison passes true for the signed form.
        result = ir.BufferAtomicIMin(handle, at(2), data, op == Opcode::SharedAtomicSMin32, {});
        break;
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
        result = ir.BufferAtomicIMax(handle, at(2), data, op == Opcode::SharedAtomicSMax32, {});
        break;
    case Opcode::SharedAtomicInc32:
        result = ir.BufferAtomicInc(handle, at(2), {});
        break;
    case Opcode::SharedAtomicDec32:
        result = ir.BufferAtomicDec(handle, at(2), {});
        break;
    case Opcode::SharedAtomicAnd32:
        result = ir.BufferAtomicAnd(handle, at(2), data, {});
        break;
    case Opcode::SharedAtomicOr32:
        result = ir.BufferAtomicOr(handle, at(2), data, {});
        break;
    case Opcode::SharedAtomicXor32:
        result = ir.BufferAtomicXor(handle, at(2), data, {});
        break;
    case Opcode::SharedAtomicCmpSwap32:
        result = ir.BufferAtomicCmpSwap(handle, at(2), data, inst.Arg(2), {});
        break;
    default:
        UNREACHABLE_MSG("Unexpected opcode {}", op);
    }
    inst.ReplaceUsesWith(result);
}

// The flags need no second look, since discovery recorded only those shared operations that have
// them set.
bool IsDataShareRecord(const ResourceDiscovery& record) {
    const Opcode op = record.user->GetOpcode();
    return op == Opcode::DataAppend || op == Opcode::DataConsume ||
           InRange(op, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64);
}

// Translations ahead of time have no guest data: buffers read a valid stand-in descriptor so that
// the steps that read descriptors see a usable buffer.
void WriteAotPlaceholders(Info& info) {
    static constexpr std::array<u32, 4> placeholder{0x00001000, 0x00000000, 0x7FFFFFFF,
                                                    0x00077FAC};
    // Only dwords that are loaded get a value; immediates keep what the shader gave them. Offsets
    // beyond the flattened buffer are skipped and do not make it grow.
    for (const BufferResource& buffer : info.buffers) {
        if (buffer.buffer_type != BufferType::Guest ||
            buffer.sharp_fetch.summary == SharpSummary::Invalid) {
            continue;
        }
        for (u32 i = 0; i < 4; ++i) {
            const u32 offset = buffer.sharp_fetch.offsets[i];
            const bool loaded = ((buffer.sharp_fetch.load_mask >> i) & 1) != 0;
            if (loaded && offset < info.flattened_ud_buf.size()) {
                info.flattened_ud_buf[offset] = placeholder[i];
            }
        }
    }
}

} // Anonymous namespace

void ResourcePatchingPass(Info& info, const ResourceDiscoveryList& discoveries,
                          const Profile& profile) {
    Descriptors descriptors{info};
    // Guest buffers are all registered before any buffer address is patched, so the second run
    // works on merged entries.
    for (const ResourceDiscovery& record : discoveries) {
        Inst& inst = *record.user;
        const Opcode op = inst.GetOpcode();
        if (IsBufferInst(op)) {
            PatchBufferSharp(inst, record.sharps[0], descriptors, profile);
        } else if (IsImageInst(op)) {
            PatchImageSharp(inst, record, info, descriptors, profile);
        }
    }
    // Sits between the runs because the fetches must exist to tell where to write, and
    // PatchBufferArgs reads stride and swizzle settings from the descriptors afterwards.
    if (Info::aot_translation && !Info::aot_flat_writes) {
        WriteAotPlaceholders(info);
    }
    for (const ResourceDiscovery& record : discoveries) {
        Inst& inst = *record.user;
        const Opcode op = inst.GetOpcode();
        // A record can outlive its instruction's content; once the opcode is Void, no access is
        // left to patch.
        if (op == Opcode::Void) {
            continue;
        }
        if (IsBufferInst(op)) {
            PatchBufferArgs(inst, info);
        } else if (IsDataShareRecord(record)) {
            // The operations emitted for this record are not in the list themselves, so they are
            // not visited again.
            PatchGlobalDataShareAccess(inst, info, descriptors);
        } else if (IsImageInst(op)) {
            PatchImageArgs(inst, info);
        }
    }
}

} // namespace Shader::Optimization
