// The frame timing file written by presentation: one row per presented game frame after the
// first, none for blank frames, with the draws counted since the previous game frame. A binary of
// its own: the file is opened once per process, at the first game frame.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gpu/debug_state.h"
#include "tests/gpu/presenter_fixture.h"

namespace Vulkan::Test {
namespace {

const std::filesystem::path CsvPath =
    std::filesystem::temp_directory_path() /
    ("kel-presenter-frames-" + std::to_string(::getpid()) + ".csv");
[[maybe_unused]] const bool csv_named = [] {
    std::filesystem::remove(CsvPath);
    return setenv("BRINHOST_FRAME_CSV", CsvPath.c_str(), 1) == 0;
}();

std::vector<std::vector<std::string>> ReadCsv() {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(CsvPath);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream cells_in(line);
        std::string cell;
        while (std::getline(cells_in, cell, ',')) {
            cells.push_back(cell);
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

TEST_F(PresenterTest, GameFramesWriteCsvRowsWithTheirDraws) {
    DisplayBuffer buffer = NewDisplayBuffer(Libraries::VideoOut::PixelFormat::A8B8G8R8Srgb);
    buffer.Fill();
    // The first game frame only opens the file and sets the baselines.
    DebugStateInstance.draws = 0;
    presenter->Present(Flip(buffer), false, true);

    // Rows reach the file when it is flushed, about once a second; frame i's draws are i counted
    // before a blank frame and 1000 after it, all reported with the game frame.
    std::vector<std::vector<std::string>> rows;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    u64 frames = 0;
    while (rows.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        ++frames;
        DebugStateInstance.draws = frames;
        presenter->Present(presenter->PrepareBlankFrame(true), false, false);
        DebugStateInstance.draws += 1000;
        presenter->Present(Flip(buffer), false, true);
        rows = ReadCsv();
    }
    ASSERT_GE(rows.size(), 4u);
    const std::vector<std::string>& header = rows[0];
    ASSERT_GE(header.size(), 4u);
    EXPECT_EQ(header[0], "frame");
    EXPECT_EQ(header[2], "draws");
    EXPECT_EQ(header.back(), "gpu_profile_enabled");
    // Never more rows than game frames after the first: blank frames write none.
    EXPECT_LE(rows.size() - 1, frames);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), header.size()) << "row " << i;
        EXPECT_EQ(rows[i][0], std::to_string(i));
        EXPECT_EQ(std::stod(rows[i][2]), static_cast<double>(i + 1000)) << "row " << i;
        EXPECT_GT(std::stod(rows[i][1]), 0.0) << "row " << i;
    }
    std::filesystem::remove(CsvPath);
}

} // namespace
} // namespace Vulkan::Test
