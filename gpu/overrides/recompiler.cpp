#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/object_pool.h"
#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

namespace {

// Guest shaders normally begin with s_mov_b32 vcc_hi and a literal.
constexpr u32 ExpectedFirstWord = 0xBEEB03FF;

// Restores the thread's assertion mode however the translation ends.
class AssertThrowsScope {
public:
    AssertThrowsScope() : previous{kel::assert_throws} {
        kel::assert_throws = true;
    }
    ~AssertThrowsScope() {
        kel::assert_throws = previous;
    }
    AssertThrowsScope(const AssertThrowsScope&) = delete;
    AssertThrowsScope& operator=(const AssertThrowsScope&) = delete;

private:
    bool previous;
};

// True the first time a shader hash fails, so that a shader drawn every frame logs once.
bool FirstFailure(u64 hash) {
    static std::mutex mutex;
    static std::unordered_set<u64> failed;
    const std::scoped_lock lock{mutex};
    return failed.insert(hash).second;
}

} // Anonymous namespace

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

    // The passes over the unstructured graph run here, in this order:
    //   InjectClipDistanceAttributes(program, runtime_info);
    //   when !profile.support_float64: LowerFp64ToFp32(program);
    //   SsaRewritePass(program);
    //   constant propagation over post_order_blocks, last block first;
    //   ReadLaneEliminationPass(program);
    //   by info.sw_stage: TessellationPreprocess, then HullShaderTransform (TessellationControl)
    //     or DomainShaderTransform (TessellationEval);
    //   RingAccessElimination(program, runtime_info);
    //   discoveries = ResourceDiscoverPass(program, profile);
    //   FlattenExtendedUserdataPass(program);
    //   ResourcePatchingPass(info, discoveries, profile);
    //   LowerBufferFormatToRaw(program);
    //   when info.hw_stage is Compute and !profile.supports_workgroup_explicit_memory_layout:
    //     SharedMemorySimplifyPass(program, profile);
    //   SharedMemoryToStoragePass(program, runtime_info, profile);
    //   LowerUserClipPlanes(program, runtime_info);
    //   PhiSimplificationPass(program);
    //   InverseBallotEliminationPass(program);

    // Structuring links the blocks anew and the second SSA form starts afresh.
    for (IR::Block* const block : program.blocks) {
        block->imm_predecessors.clear();
        block->imm_successors.clear();
        block->ssa_state.Reset();
    }

    // Before structuring: LowerPhisToRegsPass(program);

    program.syntax_list = Gcn::BuildASL(pools.inst_pool, pools.block_pool, cfg, info);
    program.blocks = GenerateBlocks(program.syntax_list);
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front().data.block);

    // The passes over the structured program run here, in this order:
    //   SsaRepairPass(program);
    //   SsaRewritePass(program);
    //   SharedMemoryBarrierPass(program, runtime_info, profile);
    //   WaveMemoryBarrierPass(program, runtime_info, profile);
    //   DeadCodeEliminationPass(program);
    //   LowerWave64BallotPass(program, runtime_info, profile);
    //   LowerHardwareIntrinsics(program);
    //   constant propagation over post_order_blocks, last block first;
    //   DeadCodeEliminationPass(program);
    //   CollectShaderInfoPass: Visit(info, inst) for every instruction of post_order_blocks.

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
