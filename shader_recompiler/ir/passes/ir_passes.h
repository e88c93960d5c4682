#pragma once

#include <array>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {
struct Info;
}

namespace Shader::Optimization {

// Register accesses to SSA values with phis.
void SsaRewritePass(IR::Program& program);

// Folding of one instruction, and of every instruction of the blocks from the last to the first.
void ConstantPropagation(IR::Block& block, IR::Inst& inst);
void ConstantPropagationPass(const IR::BlockList& blocks);

// Leaving SSA form for structuring and coming back, and removal of what nothing needs.
void LowerPhisToRegsPass(IR::Program& program);
void SsaRepairPass(IR::Program& program);
void DeadCodeEliminationPass(IR::Program& program);

// Sinking of common operations through phi cycles and merging of identical phi cycles.
void PhiSimplificationPass(IR::Program& program);
void RunLocalCSE(IR::Block& block);

// Compile-time resolution of lane reads and of wave masks turned back into booleans.
void ReadLaneEliminationPass(IR::Program& program);
void InverseBallotEliminationPass(IR::Program& program);

// Emulation of 64-lane waves on narrower host subgroups.
void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);

// Operations the host cannot execute as they stand.
void LowerFp64ToFp32(IR::Program& program);
void LowerHardwareIntrinsics(IR::Program& program);

// Where every descriptor dword of a resource instruction comes from.
struct PostOpData {
    u32 dw1_mask{};
    IR::Value lod_prod{};
};

struct SharpReference {
    std::array<IR::Value, 8> dwords{};
    u32 num_dwords{};
    SharpFetchPostOp post_op{SharpFetchPostOp::None};
    PostOpData post_op_data{};
};

struct ResourceDiscovery {
    IR::Inst* user{};
    std::array<SharpReference, 2> sharps{};
};

using ResourceDiscoveryList = boost::container::small_vector<ResourceDiscovery, 32>;

ResourceDiscoveryList ResourceDiscoverPass(IR::Program& program, const Profile& profile);

// Binding of discovered descriptors to the shader's resource lists.
void ResourcePatchingPass(Info& info, const ResourceDiscoveryList& discoveries,
                          const Profile& profile);
void PatchImageArgs(IR::Inst& inst, Info& info);

// Formatted buffer accesses to raw accesses with explicit conversion.
void LowerBufferFormatInst(IR::Block& block, IR::Inst& inst, const Info& info);
void LowerBufferFormatToRaw(IR::Program& program);

// Usage flags of the finished program.
void Visit(Info& info, const IR::Inst& inst);
void CollectShaderInfoPass(IR::Program& program, const Profile& profile);

// Local data share adapted to the host's workgroup memory, and barriers for lock-step waves.
void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile);
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);
void WaveMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);

// Tessellation stages and the memory rings between stages, as attribute accesses.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);
void HullShaderTransform(IR::Program& program, RuntimeInfo& runtime_info);
void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info);
void RingAccessElimination(const IR::Program& program, const RuntimeInfo& runtime_info);

// Clipping against planes set up outside the shader.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Shader::Optimization

namespace Shader {
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);
}
