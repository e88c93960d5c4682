// The overlay's picture manager: PNG data decoded on its worker, uploaded at graphics
// submissions, drawn by the overlay, and destroyed only after the frame that drew it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "imgui/renderer/texture_manager.h"
#include "tests/gpu/overlay_fixture.h"
#include "tests/gpu/picture_helpers.h"


namespace {

using Overlay::Test::OverlayTest;
using Overlay::Test::Pixel;
namespace TM = ImGui::Core::TextureManager;
using ImGui::RefCountedTexture;

using Overlay::Test::MakePng;
using Overlay::Test::WaitFor;

class TextureManagerTest : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        kel_show_fps = false;
    }
    void TearDown() override {
        // Everything queued is handled before the overlay's back end goes away.
        TM::OnFramePresented();
        EXPECT_TRUE(WaitFor([] {
            TM::Submit();
            return TM::QueuedEntries() == 0;
        }));
        OverlayTest::TearDown();
    }

    // Graphics submissions from elsewhere until `handle` can be drawn.
    static void SubmitUntilReady(const RefCountedTexture& handle) {
        ASSERT_TRUE(WaitFor([&] {
            TM::Submit();
            return static_cast<bool>(handle);
        }));
    }

    std::vector<Pixel> DrawPicture(const RefCountedTexture& handle) {
        return Frame([&] {
            ImGui::GetForegroundDrawList()->AddImage(handle.GetTexture().im_id, {40.0f, 20.0f},
                                                     {120.0f, 60.0f});
        });
    }

    static void ExpectPicture(const std::vector<Pixel>& pixels) {
        EXPECT_EQ(At(pixels, 60, 40), (Pixel{255, 0, 0, 255}));
        EXPECT_EQ(At(pixels, 100, 40), (Pixel{0, 255, 0, 255}));
        EXPECT_EQ(At(pixels, 30, 40), (Pixel{0, 0, 0, 0}));
    }
};

TEST_F(TextureManagerTest, DecodedPicturesAreUploadedAtASubmissionAndDrawn) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("kel_texture_" + std::to_string(getpid()) + ".png");
    const std::vector<u8> png = MakePng(6, 3);
    std::ofstream{file, std::ios::binary}.write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
    // Kept until the end, so that the upload list holds nothing but the next upload.
    std::vector<RefCountedTexture> kept;
    for (const bool from_file : {false, true}) {
        RefCountedTexture handle = from_file ? RefCountedTexture::DecodePngFile(file)
                                             : RefCountedTexture::DecodePngTexture(png);
        // Nothing is drawable before a graphics submission has run the upload.
        EXPECT_FALSE(handle);
        EXPECT_EQ(handle.GetTexture().im_id, nullptr);
        ASSERT_TRUE(WaitFor([] { return TM::QueuedEntries() == 1; }));
        EXPECT_FALSE(handle);
        EXPECT_EQ(handle.GetTexture().width, 6u);
        TM::Submit();
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle.GetTexture().width, 6u);
        EXPECT_EQ(handle.GetTexture().height, 3u);
        ExpectPicture(DrawPicture(handle));
        kept.push_back(std::move(handle));
    }
    std::filesystem::remove(file);
}

TEST_F(TextureManagerTest, AReleasedPictureOutlivesTheFrameThatDrewIt) {
    RefCountedTexture handle = RefCountedTexture::DecodePngTexture(MakePng(4, 4));
    SubmitUntilReady(handle);
    const ImTextureID id = handle.GetTexture().im_id;

    // A frame is recorded with the picture, then the picture's last handle goes before the frame
    // is submitted; other threads' graphics submissions go on meanwhile.
    Record([&] { ImGui::GetForegroundDrawList()->AddImage(id, {40.0f, 20.0f}, {120.0f, 60.0f}); });
    handle = RefCountedTexture{};
    ASSERT_EQ(TM::QueuedEntries(), 1u);
    // A picture asked for now is uploaded at the next submission, ahead of the waiting release.
    RefCountedTexture next = RefCountedTexture::DecodePngTexture(MakePng(2, 2));
    ASSERT_TRUE(WaitFor([] { return TM::QueuedEntries() == 2; }));
    TM::Submit();
    EXPECT_FALSE(next);
    TM::Submit();
    EXPECT_TRUE(next);
    for (int i = 0; i < 6; ++i) {
        TM::Submit();
    }
    EXPECT_EQ(TM::QueuedEntries(), 1u) << "destroyed before its frame was presented";

    // The validation layer fails the test if the frame reaches freed objects.
    ExpectPicture(SubmitAndRead());
    TM::OnFramePresented();
    TM::Submit();
    EXPECT_EQ(TM::QueuedEntries(), 0u);

    // Released when nothing is being drawn: two more submissions pass before it goes.
    next = RefCountedTexture{};
    TM::OnFramePresented();
    TM::Submit();
    TM::Submit();
    EXPECT_EQ(TM::QueuedEntries(), 1u);
    TM::Submit();
    EXPECT_EQ(TM::QueuedEntries(), 0u);
}

TEST_F(TextureManagerTest, HandlesCountTheirReferences) {
    const RefCountedTexture empty;
    EXPECT_FALSE(empty);
    const RefCountedTexture::Image none = empty.GetTexture();
    EXPECT_EQ(none.im_id, nullptr);
    EXPECT_EQ(none.width, 0u);
    EXPECT_EQ(none.height, 0u);

    // Jobs stay queued while the worker is stopped.
    TM::StopWorker();
    auto* inner = new TM::Inner{};
    RefCountedTexture a{inner};
    TM::DecodePngTexture(MakePng(4, 2), inner);
    RefCountedTexture b = a;
    EXPECT_EQ(inner->count.load(), 3);
    RefCountedTexture c = std::move(b);
    EXPECT_EQ(inner->count.load(), 3);
    c = c;
    EXPECT_EQ(inner->count.load(), 3);

    // Copy-assigning over another picture's last handle releases that picture.
    auto* other = new TM::Inner{};
    RefCountedTexture d{other};
    d = a;
    EXPECT_EQ(inner->count.load(), 4);
    // Move-assigning exchanges the pictures.
    RefCountedTexture e{new TM::Inner{}};
    e = std::move(d);
    EXPECT_EQ(inner->count.load(), 4);
    EXPECT_FALSE(d.GetTexture().im_id);

    // Every handle gone before the upload: the upload still runs, then the picture is destroyed.
    TM::StartWorker();
    ASSERT_TRUE(WaitFor([] { return TM::QueuedEntries() == 1; }));
    a = RefCountedTexture{};
    c = RefCountedTexture{};
    e = RefCountedTexture{};
    EXPECT_EQ(inner->count.load(), 1);
    TM::Submit();
    EXPECT_EQ(TM::QueuedEntries(), 1u);
}

// The overlay's shutdown submits nothing more: a picture whose destruction still waits for a
// presented frame is destroyed when the worker stops, while the device is there (the validation
// layer fails the test otherwise, and the picture's memory would outlive the device).
TEST_F(TextureManagerTest, StoppingTheWorkerDestroysPicturesStillWaiting) {
    auto picture = std::make_unique<RefCountedTexture>(RefCountedTexture::DecodePngTexture(MakePng(2, 2)));
    SubmitUntilReady(*picture);
    picture.reset();
    for (int i = 0; i < 4; ++i) {
        TM::Submit(); // no frame is presented, so the destruction waits
    }
    ASSERT_EQ(TM::QueuedEntries(), 1u);
    TM::StopWorker();
    EXPECT_EQ(TM::QueuedEntries(), 0u);
    TM::StartWorker(); // the fixture's shutdown stops it again
}

TEST_F(TextureManagerTest, BadPicturesAreRefusedWithALogLine) {
    const std::vector<u8> good = MakePng(8, 8);
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        std::filesystem::path path;
        const char* log;
    };
    const Case cases[] = {
        {"truncated", {good.begin(), good.begin() + good.size() / 2}, {}, "Failed to decode PNG"},
        {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, {}, "Failed to decode PNG"},
        {"empty", {}, {}, "Failed to decode PNG: 0 bytes"},
        {"too large", MakePng(5000, 1), {}, "is larger than"},
        {"missing file", {}, "/nonexistent/kel/icon.png", "Failed to open PNG file: /nonexistent"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        auto* inner = new TM::Inner{};
        RefCountedTexture handle{inner};
        if (c.path.empty()) {
            TM::DecodePngTexture(c.bytes, inner);
        } else {
            TM::DecodePngFile(c.path, inner);
        }
        // The worker drops its reference once it has given up on the job.
        const bool dropped = WaitFor([&] { return inner->count.load() == 1; });
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(dropped) << c.name;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
        EXPECT_EQ(TM::QueuedEntries(), 0u) << c.name;
        TM::Submit();
        EXPECT_FALSE(handle) << c.name;
    }
    // The worker is still serving after the refusals.
    RefCountedTexture handle = RefCountedTexture::DecodePngTexture(good);
    SubmitUntilReady(handle);
}

} // namespace

namespace {

using TextureManagerDeathTest = TextureManagerTest;

TEST_F(TextureManagerDeathTest, StartingOrStoppingTwiceIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The overlay's start-up has started the worker.
    EXPECT_DEATH(TM::StartWorker(), "Assertion Failed!");
    TM::StopWorker();
    EXPECT_DEATH(TM::StopWorker(), "Assertion Failed!");
    // A stopped worker can be started again, and serves.
    TM::StartWorker();
    RefCountedTexture handle = RefCountedTexture::DecodePngTexture(MakePng(2, 2));
    SubmitUntilReady(handle);
}

} // namespace
