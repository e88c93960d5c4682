#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "common/types.h"

namespace Common::FS {

// How a replacement went: `opened` is false when the temporary file could not be created, and
// `error` is the errno value of the step that failed (0 when the file was replaced).
struct ReplaceResult {
    bool opened{};
    int error{};

    bool Ok() const noexcept {
        return opened && error == 0;
    }
};

// Replaces `path` with `bytes` so that a reader sees either the old file or the whole new one:
// the bytes go to `temporary` (created or truncated), are written, flushed and synced, and the
// temporary file is then renamed onto `path`. On any failure `path` is untouched and the
// temporary file is removed.
ReplaceResult ReplaceFile(const std::filesystem::path& path, std::span<const u8> bytes,
                          const std::filesystem::path& temporary);

// The temporary name ReplaceFile uses by default: the path with ".tmp-<pid>" appended.
std::filesystem::path TemporaryNameFor(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_size` bytes; nullopt-like false when it is missing,
// not a regular file, larger, or reads short. Never ends the process.
bool ReadWholeFile(const std::filesystem::path& path, std::vector<u8>& bytes,
                   u64 max_size = ~u64{0});

} // namespace Common::FS
