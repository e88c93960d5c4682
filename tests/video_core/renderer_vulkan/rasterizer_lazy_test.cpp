// Draws and dispatches with the setting "shaders" at 1 (pipelines compiled by the workers) and
// threaded recording: a pipeline that is not ready yet is bound on the recorder thread, which
// waits for it, and the work recorded after the bind sees it.
#include <string_view>

#include "rasterizer_draw_fixture.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_compiler.h"

// The runtime program's settings reader, which the library finds in the process: "shaders" is
// "parallel", as the runtime hands over a choice, by its number.
extern "C" __attribute__((visibility("default"))) const char* settings_get(const char* key) {
    return std::string_view{key} == "shaders" ? "1" : nullptr;
}

namespace Vulkan::Test {
namespace {

class RasterizerLazyTest : public RasterizerDrawTest {
protected:
    void SetUp() override {
        Common::Perf::GetTuning().threaded_recording = true;
        RasterizerDrawTest::SetUp();
    }
    void TearDown() override {
        RasterizerDrawTest::TearDown();
        Common::Perf::GetTuning().threaded_recording = false;
    }
};

TEST_F(RasterizerLazyTest, DrawsAndDispatchesOfCompilingPipelinesAreRecorded) {
    ASSERT_EQ(ShaderMode(), 1);
    u32* input = reinterpret_cast<u32*>(GuestHeap::Get().Block(GroupsSize * 4));
    u32* output = reinterpret_cast<u32*>(GuestHeap::Get().Block(GroupsSize * 4));
    for (u32 i = 0; i < GroupsSize; ++i) {
        input[i] = i;
        output[i] = 0xEEEEEEEE;
    }
    const u8* groups = LoadShader("cs_groups", GroupsShaderHash);
    Pm4Builder b;
    EmitState(b);
    b.DrawIndexAuto(3);
    ProgramGroups(b, groups, input, output, GroupsSize * 4, 7);
    b.DispatchDirect(1, 1, 1, 1);
    RunAndWriteBack(b);
    ExpectPixels(targets[0], [](u32, u32) { return true; }, Uv);
    for (u32 i = 0; i < GroupsSize; ++i) {
        ASSERT_EQ(LoadGuest<u32>(&output[i]), 2 * i + 7) << "element " << i;
    }
    EXPECT_EQ(raster->GetPipelineCache().NewPipelineCount(), 2u);
}

} // namespace
} // namespace Vulkan::Test
