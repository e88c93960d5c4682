/*
 * Scans the IR once and records in Info which features, attributes, patches and shared-memory
 * types the shader uses. CollectShaderInfoPass feeds each instruction to Visit, which sorts it by
 * opcode and sets flags, adds bits or appends the flat buffer. Nothing is cleared before the walk,
 * so marks already in Info stay. Passes that rewrite instructions have to run earlier, or their
 * results are not counted.
 */
#include <stdexcept>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using IR::Type;

void AddFlatbuf(Info& info) {
    BufferResource flatbuf{};
    flatbuf.sharp_fetch.summary = SharpSummary::MultiLoad;
    flatbuf.used_types = Type::U32;
    flatbuf.buffer_type = BufferType::Flatbuf;
    // The list is treated as having a fixed capacity: a full one throws before anything is added,
    // and has_flatbuf then stays false.
    if (info.buffers.size() >= info.buffers.capacity()) {
        throw std::length_error("shader resource list is full");
    }
    info.buffers.push_back(flatbuf);
    info.has_flatbuf = true;
}

} // Anonymous namespace

void Visit(Info& info, const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = true;
        return;
    case Opcode::ReadConst:
        // The flag keeps the list to one flat buffer, however many ReadConst and GetUserData
        // instructions follow.
        if (!info.has_flatbuf) {
            AddFlatbuf(info);
        }
        // The marks set here last only for the walk; CollectShaderInfoPass resets them at its end.
        if ((inst.Flags<u32>()) == 0) {
            info.readconst_types = info.readconst_types | Info::ReadConstType::Immediate |
                                   Info::ReadConstType::Dynamic;
            info.uses_dma = true;
        }
        return;
    case Opcode::GetUserData:
        if (!info.has_flatbuf) {
            AddFlatbuf(info);
        }
        return;
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        info.shared_types |= Type::U16;
        return;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
        info.shared_types |= Type::U32;
        return;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        info.shared_types |= Type::U64;
        return;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        // Argument 0 names the attribute and argument 1 the component, of which the low three bits
        // are kept.
        info.loads.Set(inst.Arg(0).Attribute(), inst.Arg(1).U32() & 7);
        return;
    case Opcode::SetAttribute:
        // The component is argument 2 here, because argument 1 holds the value being stored.
        info.stores.Set(inst.Arg(0).Attribute(), inst.Arg(2).U32() & 7);
        return;
    case Opcode::GetPatch: {
        const u32 patch = static_cast<u32>(inst.Arg(0).Patch());
        // Patches 0 to 5 are tessellation levels, and reading them leaves no mark. From 6 on, four
        // components share one bit: patch 13 gives (13 - 6) >> 2 = 1, so bit 1.
        if (patch >= 6) {
            info.uses_patches |= 1U << ((patch - 6) >> 2);
        }
        return;
    }
    case Opcode::SetPatch: {
        const u32 patch = static_cast<u32>(inst.Arg(0).Patch());
        // Writes, unlike reads, do record the levels: 0 to 3 are outer, 4 and 5 inner.
        if (patch <= 3) {
            info.stores_tess_level_outer = true;
        } else if (patch <= 5) {
            info.stores_tess_level_inner = true;
        } else {
            info.uses_patches |= 1U << ((patch - 6) >> 2);
        }
        return;
    }
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = true;
        return;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_atomic_float_min_max = true;
        return;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.uses_fp16 = true;
        return;
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        info.uses_fp64 = true;
        return;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = true;
        return;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = true;
        return;
    case Opcode::BitwiseXor32:
        info.has_bitwise_xor = true;
        return;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = true;
        return;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = true;
        return;
    case Opcode::ImageWrite:
        info.has_storage_images = true;
        return;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_atomic_float_min_max = true;
        return;
    case Opcode::LaneId:
        info.uses_lane_id = true;
        return;
    case Opcode::QuadBroadcast:
        info.uses_group_quad = true;
        return;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_group_shuffle = true;
        return;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
        info.uses_group_ballot = true;
        return;
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        // This group is marked as using the lane index as well as ballots, unlike ReadLane and its
        // neighbours above.
        info.uses_group_ballot = true;
        info.uses_lane_id = true;
        return;
    case Opcode::Memtime:
        info.uses_shader_clock = true;
        return;
    default:
        break;
    }
    // Shared atomics have no case above, so they leave the switch by the default and are sorted
    // here.
    if (InRange(op, Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64)) {
        // The width comes from opcode order: an odd distance from SharedAtomicIAdd32 counts as
        // 64-bit, so adding or moving an opcode in this range can change the result.
        const bool is_64 = (static_cast<u32>(op) - static_cast<u32>(Opcode::SharedAtomicIAdd32)) % 2;
        if (is_64) {
            info.uses_shared_int64_atomics = true;
            info.shared_types |= Type::U64;
        } else {
            info.shared_types |= Type::U32;
        }
    }
}

void CollectShaderInfoPass(IR::Program& program, const Profile&) {
    // The order of blocks does not matter, since Visit only adds marks and at most one buffer.
    for (IR::Block* const block : program.post_order_blocks) {
        for (const IR::Inst& inst : *block) {
            Visit(program.info, inst);
        }
    }
    // The back end never receives device-address or read-constant use from this pipeline.
    program.info.uses_dma = false;
    program.info.readconst_types = Info::ReadConstType::None;
}

} // namespace Shader::Optimization
