#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/object_pool.h"
#include "gpu/overrides/flatten_extended_userdata_pass.h"
#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

namespace {

// Guest shaders normally begin with s_mov_b32 vcc_hi and a literal.
constexpr u32 ExpectedFirstWord = 0xBEEB03FF;

// True the first time a shader hash fails, so that a shader drawn every frame logs once.
bool FirstFailure(u64 hash) {
    static std::mutex mutex;
    static std::unordered_set<u64> failed;
    const std::scoped_lock lock{mutex};
    return failed.insert(hash).second;
}

} // Anonymous namespace

// Passes over the unstructured graph, in their order.
static void RunGraphPasses(IR::Program& program, Info& info, RuntimeInfo& runtime_info,
                           const Profile& profile) {
    InjectClipDistanceAttributes(program, runtime_info);
    if (!profile.support_float64) {
        Optimization::LowerFp64ToFp32(program);
    }
    Optimization::SsaRewritePass(program);
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    Optimization::ReadLaneEliminationPass(program);
    if (info.sw_stage == SwStage::TessellationControl) {
        Optimization::TessellationPreprocess(program, runtime_info);
        Optimization::HullShaderTransform(program, runtime_info);
    } else if (info.sw_stage == SwStage::TessellationEval) {
        Optimization::TessellationPreprocess(program, runtime_info);
        Optimization::DomainShaderTransform(program, runtime_info);
    }
    Optimization::RingAccessElimination(program, runtime_info);
    const auto discoveries = Optimization::ResourceDiscoverPass(program, profile);
    Optimization::FlattenExtendedUserdataPass(program);
    Optimization::ResourcePatchingPass(info, discoveries, profile);
    Optimization::LowerBufferFormatToRaw(program);
    if (info.hw_stage == HwStage::Compute && !profile.supports_workgroup_explicit_memory_layout) {
        Optimization::SharedMemorySimplifyPass(program, profile);
    }
    Optimization::SharedMemoryToStoragePass(program, runtime_info, profile);
    Optimization::LowerUserClipPlanes(program, runtime_info);
    Optimization::PhiSimplificationPass(program);
    Optimization::InverseBallotEliminationPass(program);
}

// Passes over the structured program, in their order.
static void RunStructuredPasses(IR::Program& program, RuntimeInfo& runtime_info,
                                const Profile& profile) {
    Optimization::SsaRepairPass(program);
    Optimization::SsaRewritePass(program);
    Optimization::SharedMemoryBarrierPass(program, runtime_info, profile);
    Optimization::WaveMemoryBarrierPass(program, runtime_info, profile);
    Optimization::DeadCodeEliminationPass(program);
    Optimization::LowerWave64BallotPass(program, runtime_info, profile);
    Optimization::LowerHardwareIntrinsics(program);
    Optimization::ConstantPropagationPass(program.post_order_blocks);
    Optimization::DeadCodeEliminationPass(program);
    Optimization::CollectShaderInfoPass(program, profile);
}

IR::Program TranslateProgram(const std::span<const u32>& code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile) {
    if (code.empty() || code.front() != ExpectedFirstWord) {
        LOG_WARNING(Render_Recompiler, "First instruction is not s_mov_b32 vcc_hi, #imm");
    }

    IR::Program program{info};

    // Decode the whole code; there are never more instructions than words.
    program.ins_list.reserve(code.size());
    Gcn::GcnDecodeContext decoder;
    Gcn::GcnCodeSlice slice{code.data(), code.data() + code.size()};
    while (!slice.atEnd()) {
        program.ins_list.push_back(decoder.decodeInstruction(slice));
    }

    // The previous program on these pools ends here.
    pools.ReleaseContents();

    Common::ObjectPool<Gcn::Block> gcn_block_pool{64};
    Gcn::CFG cfg{gcn_block_pool, program.ins_list};

    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile);

    // The passes read buffer formats and strides from the sharps, which are fetched from the
    // flattened user data: it must hold this stage's user data before they run.
    info.RefreshFlatBuf();
    RunGraphPasses(program, info, runtime_info, profile);

    // Structuring links the blocks anew and the second SSA form starts afresh.
    for (IR::Block* const block : program.blocks) {
        block->imm_predecessors.clear();
        block->imm_successors.clear();
        block->ssa_state.Reset();
    }

    Optimization::LowerPhisToRegsPass(program);

    program.syntax_list = Gcn::BuildASL(pools.inst_pool, pools.block_pool, cfg, info);
    program.blocks = GenerateBlocks(program.syntax_list);
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front().data.block);

    RunStructuredPasses(program, runtime_info, profile);

    // The back end never gets buffer-device-address access or read-constant use from here.
    info.uses_dma = false;
    info.readconst_types = Info::ReadConstType::None;

    // The graph dies with this call; the blocks must not point into it.
    for (IR::Block* const block : program.blocks) {
        block->cfg_block = nullptr;
    }
    return program;
}

std::optional<IR::Program> TryTranslateProgram(const std::span<const u32>& code, Pools& pools,
                                               Info& info, RuntimeInfo& runtime_info,
                                               const Profile& profile) {
    const AssertThrowsScope scope;
    try {
        return TranslateProgram(code, pools, info, runtime_info, profile);
    } catch (const std::exception& error) {
        if (FirstFailure(info.pgm_hash)) {
            LOG_ERROR(Render_Recompiler, "Shader {:#x} ({}) cannot be translated: {}",
                      info.pgm_hash, info.hw_stage, error.what());
        }
        return std::nullopt;
    }
}

} // namespace Shader
