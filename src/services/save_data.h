// Save data as plain folders under the save root: "<save root>/<user>/GAME00001/<name>" holds the
// game's files, and "<name>.sce_sys" beside it the parameter record "param.bin" and "icon0.png".
#pragma once

#include <cstdint>

// Maps an import identity to the host function that serves it, or 0.
std::uint64_t save_resolve(const char* identity);

namespace save_data {

constexpr std::uint64_t DIR_NAME_BYTES = 32;
constexpr std::uint64_t TITLE_FOLDER_BYTES = 1200;

// The save parameter record, stored whole as "param.bin".
struct Param {
    char title[128];
    char subtitle[128];
    char detail[1024];
    std::uint32_t user_param;
    std::uint32_t pad;
    std::int64_t mtime;
    char reserved[32];
};
static_assert(sizeof(Param) == 1328);

// True for a save folder name the game may use: terminated within 32 bytes, not empty, no path
// separator or colon, not "." or "..", and not naming a metadata folder.
bool valid_dir_name(const char* name);

// "<save root>/<user>/GAME00001", created on demand; false for a negative user or a host failure.
bool title_folder(std::int32_t user, char (&out)[TITLE_FOLDER_BYTES]);

// The record of "<folder>/param.bin": zero where the file is missing or short, `mtime` taken from
// the file's own modification time.
Param read_param(const char* meta_folder);

// '%' any run of characters, '_' any one, others themselves ignoring case.
bool pattern_matches(const char* pattern, const char* name);

} // namespace save_data
