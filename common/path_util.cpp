#include "common/path_util.h"

#include <map>
#include <mutex>

namespace Common::FS {

namespace {

// Filled by the library's entry point before any other thread of the library exists; the lock
// only keeps a late SetUserPath from tearing a concurrent lookup.
std::mutex folders_mutex;
std::map<PathType, std::filesystem::path> folders;

} // namespace

void SetUserPath(PathType type, const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    std::scoped_lock lock{folders_mutex};
    folders[type] = path;
}

const std::filesystem::path& GetUserPath(PathType type) {
    std::scoped_lock lock{folders_mutex};
    return folders.at(type);
}

bool HasUserPath(PathType type) {
    std::scoped_lock lock{folders_mutex};
    return folders.contains(type);
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

bool ValidatePath(const std::filesystem::path& path) {
    return !path.empty();
}

std::string PathToUTF8String(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace Common::FS
