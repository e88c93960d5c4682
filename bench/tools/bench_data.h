// Where a benchmark finds the shaders and data its build made: at a path relative to its own
// executable, so that a build tree that is moved or copied still runs.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace KelBench {

// `relative` taken from the folder of the running executable.
inline std::string BesideExecutable(const std::string& relative) {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path folder = error ? std::filesystem::current_path() : exe.parent_path();
    return (folder / relative).lexically_normal().string();
}

} // namespace KelBench
