#pragma once

#include <filesystem>
#include <string>

#include "common/types.h"

namespace Common::FS {

// The library's folders; each is a subfolder "gpu-<value>" of the user folder except UserDir.
enum class PathType : u32 {
    UserDir = 0,
    LogDir = 1,
    ScreenshotsDir = 2,
    ShaderDir = 3,
    TempDataDir = 4,
    GameDataDir = 5,
    SysModuleDir = 6,
    DownloadDir = 7,
    CapturesDir = 8,
    CheatsDir = 9,
    PatchesDir = 10,
    MetaDataDir = 11,
    CustomTrophy = 12,
    CustomConfigs = 13,
    CacheDir = 14,
    FontsDir = 15,
    TrophyDir = 16,
    HomeDir = 17,
    CustomModulesDir = 18,
    LicensesDir = 19,
};
inline constexpr u32 NumPathTypes = 20;

// Creates the folder with its missing parents (raising std::filesystem::filesystem_error on
// failure) and stores it for `type`, replacing an earlier folder.
void SetUserPath(PathType type, const std::filesystem::path& path);

// The folder stored for `type`; raises std::out_of_range when none was stored.
const std::filesystem::path& GetUserPath(PathType type);
// Whether the folder of `type` has been set.
bool HasUserPath(PathType type);
std::string GetUserPathString(PathType type);

bool ValidatePath(const std::filesystem::path& path);
std::string PathToUTF8String(const std::filesystem::path& path);

} // namespace Common::FS
