#include <array>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/memory.h"
#include "pass_fixture.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace Shader::IR {
namespace {

using Optimization::DomainShaderTransform;
using Optimization::HullShaderTransform;
using Optimization::LowerUserClipPlanes;
using Optimization::RingAccessElimination;
using Optimization::TessellationPreprocess;
using Test::Imm32;

class StageTest : public Test::PassTest {
protected:
    StageTest(HwStage hw, SwStage sw) : PassTest(hw, sw) {
        block = AddBlock();
        runtime_info.hw_stage = hw;
        runtime_info.sw_stage = sw;
    }

    std::string RunOn(const std::function<void()>& pass) {
        ComputePostOrder();
        Run(pass);
        return Dump();
    }

    Block* block;
};

class FragmentStageTest : public StageTest {
protected:
    FragmentStageTest() : StageTest(HwStage::Fragment, SwStage::Fragment) {}
};

// Emulated clip distances are read as one more input right after the prologue's exec write; a
// negative distance discards, NaN does not (the comparison is ordered).
TEST_F(FragmentStageTest, InjectsClipDistanceDiscards) {
    IREmitter ir{*block};
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));
    ir.Epilogue();
    const std::string before = Dump();
    runtime_info.hw.fs.num_inputs = 3;
    EXPECT_EQ(RunOn([this] { InjectClipDistanceAttributes(program, runtime_info); }), before);
    runtime_info.hw.fs.clip_distance_emulation = true;
    EXPECT_EQ(RunOn([this] { InjectClipDistanceAttributes(program, runtime_info); }),
              "Block 0: preds -; succs -\n"
              "    Prologue\n"
              "    SetExec true\n"
              "    %0 = GetAttribute Param3, 0u, 0u\n"
              "    %1 = FPOrdLessThan32 %0, 0f\n"
              "    DiscardCond %1\n"
              "    %2 = GetAttribute Param3, 1u, 0u\n"
              "    %3 = FPOrdLessThan32 %2, 0f\n"
              "    DiscardCond %3\n"
              "    %4 = GetAttribute Param3, 2u, 0u\n"
              "    %5 = FPOrdLessThan32 %4, 0f\n"
              "    DiscardCond %5\n"
              "    %6 = GetAttribute Param3, 3u, 0u\n"
              "    %7 = FPOrdLessThan32 %6, 0f\n"
              "    DiscardCond %7\n"
              "    Epilogue\n");
    EXPECT_EQ(runtime_info.hw.fs.num_inputs, 4U);
}

class VertexStageTest : public StageTest {
protected:
    VertexStageTest() : StageTest(HwStage::Vertex, SwStage::Vertex) {}

    void WritePosition(u32 components) {
        IREmitter ir{*block};
        for (u32 c = 0; c < components; ++c) {
            ir.SetAttribute(Attribute::Position0, ir.Imm32(static_cast<f32>(c + 1)), c);
        }
    }
};

// Each enabled plane (bits above 5 ignored) gives one distance: x·a, then fused multiply-adds of
// y, z and w, with the coefficients at dword 4p of the clip-plane buffer.
TEST_F(VertexStageTest, LowersEnabledPlanes) {
    WritePosition(4);
    runtime_info.hw.vs.user_clip_plane_mask = 0b1100101;
    const std::string dump = RunOn([this] { LowerUserClipPlanes(program, runtime_info); });
    ASSERT_EQ(info.buffers.size(), 1U);
    EXPECT_EQ(info.buffers[0].buffer_type, BufferType::ClipPlanes);
    EXPECT_EQ(info.buffers[0].used_types, Type::F32);
    for (const char* expected :
         {"%0 = LoadBufferF32x4 0u, 0u\n", "%9 = LoadBufferF32x4 0u, 8u\n",
          "%18 = LoadBufferF32x4 0u, 20u\n", "SetAttribute ClipDistance, %8, 0u\n",
          "SetAttribute ClipDistance, %17, 2u\n", "SetAttribute ClipDistance, %26, 5u\n",
          "%2 = FPMul32 1f, %1\n", "%4 = FPFma32 2f, %3, %2\n", "%8 = FPFma32 4f, %7, %6\n"}) {
        EXPECT_NE(dump.find(expected), std::string::npos) << expected << dump;
    }
    EXPECT_EQ(dump.find("ClipDistance, %", dump.find("5u\n")), std::string::npos);
}

// The resource comes with every vertex-stage shader; nothing more without planes, with the
// shader's own clip distances (warned), or without a complete position.
TEST_F(VertexStageTest, SkipsWithoutWork) {
    WritePosition(3);
    const std::string before = Dump();
    runtime_info.hw.vs.user_clip_plane_mask = 1;
    EXPECT_EQ(RunOn([this] { LowerUserClipPlanes(program, runtime_info); }), before);
    WritePosition(4);
    const std::string complete = Dump();
    runtime_info.hw.vs.num_outputs = 1;
    // ClipDist1.
    runtime_info.hw.vs.outputs[0][1] = static_cast<Output>(16);
    EXPECT_EQ(RunOn([this] { LowerUserClipPlanes(program, runtime_info); }), complete);
    EXPECT_EQ(info.buffers.size(), 2U);
}

class LocalStageTest : public StageTest {
protected:
    LocalStageTest() : StageTest(HwStage::Local, SwStage::Vertex) {}
};

// LDS writes of the local stage become parameter outputs at the byte they address.
TEST_F(LocalStageTest, LdsWritesBecomeOutputs) {
    IREmitter ir{*block};
    const U32 x = ir.GetUserData(ScalarReg::S0);
    ir.WriteShared(64, ir.PackUint2x32(ir.CompositeConstruct(x, x)), ir.Imm32(24U));
    ir.WriteShared(32, x, ir.Imm32(508U));
    const std::string dump = RunOn([this] { RingAccessElimination(program, runtime_info); });
    for (const char* expected : {"SetAttribute Param1, %6, 2u\n", "SetAttribute Param1, %7, 3u\n",
                                 "SetAttribute Param31, %8, 3u\n"}) {
        EXPECT_NE(dump.find(expected), std::string::npos) << dump;
    }
    ir.WriteShared(32, x, ir.Imm32(512U));
    EXPECT_DEATH(RingAccessElimination(program, runtime_info), "Overflow on register arithmetic");
    block->back().Invalidate();
}

class ExportStageTest : public StageTest {
protected:
    ExportStageTest() : StageTest(HwStage::Export, SwStage::Vertex) {}
};

// Ring stores of the export stage become the position and parameters by instruction offset;
// a store without both coherence bits stays, one past the vertex fails.
TEST_F(ExportStageTest, RingStoresBecomeOutputs) {
    runtime_info.hw.es.vertex_data_size = 8;
    IREmitter ir{*block};
    const U32 x = ir.GetUserData(ScalarReg::S0);
    BufferInstInfo ring{};
    ring.system_coherent = 1;
    ring.globally_coherent = 1;
    ring.inst_offset = 0;
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), x, ring);
    ring.inst_offset = 20;
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), x, ring);
    BufferInstInfo plain{};
    plain.inst_offset = 4;
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), x, plain);
    EXPECT_EQ(RunOn([this] { RingAccessElimination(program, runtime_info); }),
              "Block 0: preds -; succs -\n"
              "    %0 = GetUserData SGPR0\n"
              "    %1 = BitCastF32U32 %0\n"
              "    SetAttribute Position0, %1, 0u\n"
              "    Void (flags 0xc000)\n"
              "    %2 = BitCastF32U32 %0\n"
              "    SetAttribute Param0, %2, 1u\n"
              "    Void (flags 0xc050)\n"
              "    StoreBufferU32 0u, 0u, %0 (flags 0x10)\n");
    ring.inst_offset = 32;
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), x, ring);
    EXPECT_DEATH(RingAccessElimination(program, runtime_info), "Assertion Failed!");
    block->back().Invalidate();
}

// The tessellation constant buffer lives in guest memory below 2^40, read through the memory
// manager: the test announces one page there, backed by a buffer of its own.
class TessellationTest : public StageTest {
protected:
    static constexpr VAddr ConstantsAddress = 0x3F000000;

    TessellationTest() : StageTest(HwStage::Hull, SwStage::TessellationControl) {
        static std::array<u8, 4096> backing{};
        static const bool announced = [] {
            KelTest::HostMappings::Get().Record(ConstantsAddress, backing.size(), backing.data());
            return true;
        }();
        (void)announced;
        constants = reinterpret_cast<TessellationDataConstantBuffer*>(backing.data());
        *constants = TessellationDataConstantBuffer{};
        constants->ls_stride = 48;
        constants->hs_cp_stride = 32;
        constants->hs_output_base = 0x100;
        user_data[0] = static_cast<u32>(ConstantsAddress);
        user_data[2] = 36;
        info.tess_consts_dword_offset = -1;
        runtime_info.sw.tcs.num_threads = 4;
        runtime_info.sw.tcs.tess_type = AmdGpu::TessellationType::Quad;
    }

    U32 ReadConstant(IREmitter& ir, u32 word) {
        const Value sharp =
            ir.CompositeConstruct(ir.GetUserData(ScalarReg::S0), ir.GetUserData(ScalarReg::S1),
                                  ir.GetUserData(ScalarReg::S2), ir.GetUserData(ScalarReg::S3));
        return ir.ReadConstBuffer(sharp, ir.Imm32(word), {});
    }

    TessellationDataConstantBuffer* constants;
};

// Strides become immediates and the output-base marker classifies the LDS accesses: a write at
// output base + x goes to this invocation's output control point, a read without a marker reads
// an input control point; factor stores become tessellation levels.
TEST_F(TessellationTest, HullShader) {
    IREmitter ir{*block};
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));
    const U32 x = ir.GetAttributeU32(Attribute::LocalInvocationId);
    const U32 out_address = ir.IAdd(ReadConstant(ir, 3), ir.IAdd(ir.IMul(x, ReadConstant(ir, 1)),
                                                                 ir.Imm32(20U)));
    ir.WriteShared(32, x, out_address);
    const Value input = ir.LoadShared(32, false, ir.IMul(x, ReadConstant(ir, 0)));
    const Value factors = ir.CompositeConstruct(U32{input}, ir.BitCast<U32>(ir.Imm32(2.0f)),
                                                U32{input}, U32{input});
    ir.StoreBufferU32(4, Imm32(0),
                      ir.CompositeConstruct(ir.Imm32(0U), ir.Imm32(0U),
                                            ir.GetAttributeU32(Attribute::TessFactorsBufferBase)),
                      factors, {});
    ir.Epilogue();
    ComputePostOrder();
    Run([this] { TessellationPreprocess(program, runtime_info); });
    EXPECT_EQ(info.tess_consts_dword_offset, 0);
    EXPECT_EQ(runtime_info.sw.tcs.hs_output_cp_stride, 32U);
    EXPECT_EQ(runtime_info.sw.tcs.ls_stride, 48U);
    Run([this] { HullShaderTransform(program, runtime_info); });
    Run([this] { Optimization::ConstantPropagationPass(program.post_order_blocks); });
    Run([this] { Optimization::DeadCodeEliminationPass(program); });
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n"
                      "    Prologue\n"
                      "    %0 = GetAttributeU32 LocalInvocationId, 0u\n"
                      "    %1 = BitCastF32U32 %0\n"
                      "    SetTcsGenericAttribute %1, 1u, 1u\n"
                      "    %2 = IMul32 %0, 48u\n"
                      "    %3 = UDiv32 %2, 48u\n"
                      "    %4 = GetTessGenericAttribute %3, 0u, 0u\n"
                      "    SetPatch Patch0, %4\n"
                      "    SetPatch Patch1, 2f\n"
                      "    SetPatch Patch2, %4\n"
                      "    SetPatch Patch3, %4\n"
                      "    Epilogue\n");
}

// Strides read from guest memory size host arrays: one beyond the attribute slots fails the
// translation of that shader instead of reaching the back end, and so does a constant buffer
// the guest has not mapped, which is never read.
TEST_F(TessellationTest, RefusesBadConstants) {
    IREmitter ir{*block};
    ir.WriteShared(32, ir.Imm32(0U), ir.IAdd(ReadConstant(ir, 3), ir.Imm32(4U)));
    ComputePostOrder();
    const std::function<void()> faults[]{
        [this] { constants->ls_stride = 0x10000; },
        [this] { user_data[0] = static_cast<u32>(ConstantsAddress) + 4096 - 32; },
        [this] { user_data[0] = 0x10; },
    };
    kel::assert_throws = true;
    for (const auto& fault : faults) {
        constants->ls_stride = 48;
        user_data[0] = static_cast<u32>(ConstantsAddress);
        fault();
        info.tess_consts_dword_offset = -1;
        EXPECT_THROW(TessellationPreprocess(program, runtime_info), std::runtime_error);
    }
    kel::assert_throws = false;
}

} // namespace
} // namespace Shader::IR
