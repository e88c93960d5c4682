// The FSR glue over the library's own SDK back end, which has no SDK behind it: the failed context
// is reported once, the game's resolve stays and no flip gets a generated frame.

#include "tests/gpu/fsr_glue_fixture.h"

namespace kel::fsr::test {
namespace {

class FsrAbsentTest : public FsrGlueTest {};

TEST_F(FsrAbsentTest, TheGamesOwnRenderingStays) {
    const Scene scene = MakeScene(0xff2040c0u);
    const TestImage flip_image = MakeImage(vk::Format::eR8G8B8A8Srgb, 16, 8);
    const TestImage output = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 8, vk::ImageUsageFlagBits::eStorage);
    std::string log = Log([&] {
        for (int i = 0; i < 5; ++i) {
            Frame frame;
            EXPECT_FALSE(Dispatch(scene, frame));
            EXPECT_FALSE(frame.output.image);
            // Frame generation fails on its own as well, should it ever be asked for a frame.
            frame.output = output.AsFsr();
            FgPrepared prepared{};
            EXPECT_FALSE(FgPrepare(instance(), frame, prepared));
            bool show = true;
            EXPECT_FALSE(FgBeginDispatch({flip_image.image, 16, 8}, show));
            EXPECT_FALSE(show);
            EXPECT_EQ(TakeGeneratedFrame(), nullptr);
            Advance(16);
        }
    });
    EXPECT_EQ(log,
              "FSR: context create failed (-6), the game's own resolve stays\n"
              "FG: context create failed (-6), no frame generation\n");
    EXPECT_FALSE(Upscaling());
    EXPECT_FALSE(FgView());
    EXPECT_EQ(GetStats().fg_skipped.load(), 5u);
    for (const Owned* owned : {&g.output, &g.down, &g.swapped, &fg.hudless, &fg.current,
                               &fg.output}) {
        EXPECT_FALSE(owned->image);
    }
}

} // namespace
} // namespace kel::fsr::test
