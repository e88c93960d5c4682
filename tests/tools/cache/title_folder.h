#pragma once

#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"

namespace KelTest {

// A user folder of the running test's own, with the cache root "gpu-14" inside it registered,
// and the title "CUSA00001" as the running one; removed again when the object goes.
struct TitleFolder {
    explicit TitleFolder(const std::string& prefix)
        : root{std::filesystem::temp_directory_path() /
               (prefix + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name())},
          folder{root / "gpu-14" / "CUSA00001"} {
        std::filesystem::remove_all(root);
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "gpu-14");
        auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
        elf->initialized = true;
        elf->game_serial = "CUSA00001";
    }
    ~TitleFolder() {
        Common::Singleton<Common::ElfInfo>::Instance()->initialized = false;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TitleFolder(const TitleFolder&) = delete;
    TitleFolder& operator=(const TitleFolder&) = delete;

    const std::filesystem::path root;
    // The title's blob-store folder.
    const std::filesystem::path folder;
};

} // namespace KelTest
