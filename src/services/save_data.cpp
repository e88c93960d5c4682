/*
 * Serves the guest's save-data calls from host folders. A save is a folder under the title folder,
 * with a sibling ending in .sce_sys for its parameters and icon. Mounting checks the request,
 * makes the folders if asked and takes one of 16 slots, whose /savedataN name the guest then
 * passes to set parameters, store an icon or unmount. The slot table is shared and used under one
 * lock. Searching needs no mount: it reads the title folder, filters, sorts and copies out what
 * fits.
 */
#include "services/save_data.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_lock.h"
#include "memory.h"
#include "services/guest_pointer.h"
#include "resolve.h"
#include "services/identity.h"
#include "services/files.h"

namespace save_data {
namespace {

constexpr std::int32_t BAD_ARGUMENT = std::int32_t(0x809F0000);
constexpr std::int32_t NOT_INITIALIZED = std::int32_t(0x809F0001);
constexpr std::int32_t NOT_MOUNTED = std::int32_t(0x809F0004);
constexpr std::int32_t EXISTS = std::int32_t(0x809F0007);
constexpr std::int32_t NOT_FOUND = std::int32_t(0x809F0008);
constexpr std::int32_t HOST_FAILURE = std::int32_t(0x809F000B);
constexpr std::int32_t NO_SLOT = std::int32_t(0x809F000C);
constexpr std::int32_t BUSY = std::int32_t(0x809F000D);
constexpr std::int32_t BAD_USER = std::int32_t(0x809F0011);

constexpr int SLOTS = 16;
constexpr std::uint32_t MODE_READ_ONLY = 1;
constexpr std::uint32_t MODE_CREATE = 4;
constexpr std::uint32_t MODE_CREATE_IF_MISSING = 0x20;
constexpr std::uint64_t PATH_BYTES = 1200;

struct DirName {
    char name[DIR_NAME_BYTES];
};

struct Point {
    char name[16];
};

// Read straight from guest memory, so field order and explicit padding are fixed: 4 + 4 + 8 + 8 +
// 4 + 32 + 4 = 64 bytes, as asserted below.
struct Mount {
    std::int32_t user;
    std::uint32_t pad;
    const DirName* dir;
    std::uint64_t blocks;
    std::uint32_t mode;
    char reserved[32];
    std::uint32_t pad2;
};
static_assert(sizeof(Mount) == 64);

struct MountResult {
    Point point;
    std::uint64_t required;
    std::uint32_t unused;
    std::uint32_t status;
    char reserved[28];
    std::uint32_t pad;
};
static_assert(sizeof(MountResult) == 64);

struct Search {
    std::int32_t user;
    std::uint32_t pad;
    const void* title;
    const DirName* dir;
    std::uint32_t key;
    std::uint32_t order;
    char reserved[32];
};
static_assert(sizeof(Search) == 64);

struct SearchInfo {
    std::uint64_t blocks;
    std::uint64_t free_blocks;
    char reserved[32];
};
static_assert(sizeof(SearchInfo) == 48);

struct Result {
    std::uint32_t hits;
    std::uint32_t pad;
    DirName* names;
    std::uint32_t capacity;
    std::uint32_t count;
    Param* params;
    SearchInfo* infos;
    char reserved[12];
    std::uint32_t pad2;
};
static_assert(sizeof(Result) == 56);

struct Icon {
    const void* buffer;
    std::uint64_t buffer_size;
    std::uint64_t data_size;
    char reserved[32];
};
static_assert(sizeof(Icon) == 56);

struct SearchRow {
    DirName dir;
    Param param;
    SearchInfo info;
};

// The path is the data folder and meta its .sce_sys sibling. Both mean something only while active
// is set, as unmounting clears just that flag.
struct Slot {
    int active;
    int readonly;
    char path[PATH_BYTES];
    char meta[PATH_BYTES];
};

Slot slots[SLOTS];
HostLock lock;
int initialized;

bool make_folder(const char* path) {
    if (::mkdir(path, 0777) == 0) {
        return true;
    }
    struct stat info {};
    // errno is read before stat can overwrite it. A folder that exists already counts as success,
    // a plain file of that name does not.
    return errno == EEXIST && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_folder(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

template <std::size_t N>
bool format(char (&out)[N], const char* pattern, const char* a, const char* b) {
    const int length = std::snprintf(out, N, pattern, a, b);
    // snprintf answers the length it wanted, so a value of N or more means the text was cut; with
    // N = 1200 the longest accepted path has 1199 characters.
    return length >= 0 && std::size_t(length) < N;
}

// The slot a mount point names, or -1; the caller holds `lock`.
int slot_of(const Point* point) {
    // The terminator must lie within the 16 bytes, or strcmp below would read past the name.
    if (!guest_readable(point) || std::memchr(point->name, 0, sizeof(point->name)) == nullptr) {
        return -1;
    }
    for (int i = 0; i < SLOTS; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "/savedata%d", i & (SLOTS - 1));
        if (slots[i].active && std::strcmp(point->name, name) == 0) {
            return i;
        }
    }
    return -1;
}

// A writable mounted slot for `point` under the held lock, or the error to answer.
std::int32_t writable_slot(const Point* point, int* slot) {
    *slot = slot_of(point);
    if (*slot < 0) {
        return NOT_MOUNTED;
    }
    return slots[*slot].readonly ? BAD_ARGUMENT : 0;
}

// Writes the whole record through a pending file in the same folder. The 16 extra bytes hold the
// suffix: 1199 characters, 14 for /param.pending and the terminator make 1214.
bool write_param(const char* meta, const Param& param) {
    char path[PATH_BYTES + 16];
    char pending[PATH_BYTES + 16];
    std::snprintf(path, sizeof(path), "%s/param.bin", meta);
    std::snprintf(pending, sizeof(pending), "%s/param.pending", meta);
    return runtime_replace_file(path, pending, &param, sizeof(param)) == 0;
}

// Order for qsort_r, with the query as context: the field chosen by key first, then the name, so
// equal fields still sort predictably. Keys without a case sort by name alone. Order 1 negates the
// result, which reverses the ties as well.
int compare_rows(const void* a, const void* b, void* context) {
    const auto* left = static_cast<const SearchRow*>(a);
    const auto* right = static_cast<const SearchRow*>(b);
    const auto* query = static_cast<const Search*>(context);
    int order = 0;
    auto by = [&order](auto x, auto y) { order = x < y ? -1 : x > y ? 1 : 0; };
    switch (query->key) {
    case 1:
        by(left->param.user_param, right->param.user_param);
        break;
    case 2:
        by(left->info.blocks, right->info.blocks);
        break;
    case 3:
        by(left->param.mtime, right->param.mtime);
        break;
    case 5:
        by(left->info.free_blocks, right->info.free_blocks);
        break;
    default:
        break;
    }
    if (order == 0) {
        order = std::strcmp(left->dir.name, right->dir.name);
    }
    return query->order == 1 ? -order : order;
}

// The data folder's "dis.dat" in 32 KiB blocks, rounded up; 0 when it is missing.
std::uint64_t blocks_of(const char* title, const char* name) {
    char path[PATH_BYTES + 64];
    std::snprintf(path, sizeof(path), "%s/%s/dis.dat", title, name);
    struct stat info {};
    // Adding 0x7FFF before the shift rounds up: 32768 bytes give 1 block, 32769 give 2, and an
    // empty file gives 0.
    return ::stat(path, &info) == 0 ? (std::uint64_t(info.st_size) + 0x7FFF) >> 15 : 0;
}

std::int32_t initialize(const void*) {
    char title[TITLE_FOLDER_BYTES];
    // Makes the title folder for user 1 first, so a root where that fails is reported here and
    // initialized keeps its value.
    if (!title_folder(1, title)) {
        return HOST_FAILURE;
    }
    initialized = 1;
    return 0;
}

std::int32_t terminate() {
    if (!initialized) {
        return NOT_INITIALIZED;
    }
    initialized = 0;
    return 0;
}

// Mounts a save. MODE_CREATE demands that it is missing, while MODE_CREATE_IF_MISSING accepts
// both: mode 0x20 on a missing save creates it with status 1, and on an existing one mounts it
// with status 0. With neither flag a missing save is an error. The result is filled only on
// success.
std::int32_t mount_save(const Mount* request, MountResult* result) {
    if (!initialized) {
        return NOT_INITIALIZED;
    }
    if (!guest_readable(request) || !guest_writable(result) ||
        !valid_dir_name(reinterpret_cast<const char*>(request->dir))) {
        return BAD_ARGUMENT;
    }
    const std::int32_t user = request->user;
    const std::uint32_t mode = request->mode;
    char name[DIR_NAME_BYTES];
    std::memcpy(name, request->dir->name, sizeof(name));
    if (user < 0) {
        return BAD_USER;
    }
    char title[TITLE_FOLDER_BYTES];
    char data[PATH_BYTES];
    char meta[PATH_BYTES];
    if (!title_folder(user, title) || !format(data, "%s/%s", title, name) || !format(meta, "%s/%s.sce_sys", title, name)) {
        return HOST_FAILURE;
    }
    bool create = false;
    if (is_folder(data)) {
        if (mode & MODE_CREATE) {
            return EXISTS;
        }
    } else if (mode & (MODE_CREATE | MODE_CREATE_IF_MISSING)) {
        create = true;
    } else {
        return NOT_FOUND;
    }
    host_lock(&lock);
    int slot = -1;
    // Runs through the slots even after finding a free one, because a later slot may hold the same
    // save, which must not be mounted twice. With slot 0 free and slot 3 holding it, the answer is
    // BUSY, not slot 0.
    for (int i = 0; i < SLOTS; ++i) {
        if (slots[i].active && std::strcmp(slots[i].path, data) == 0) {
            host_unlock(&lock);
            return BUSY;
        }
        if (!slots[i].active && slot < 0) {
            slot = i;
        }
    }
    if (slot < 0) {
        host_unlock(&lock);
        return NO_SLOT;
    }
    // A metadata folder left from an earlier save of the same name is taken over, so that the save
    // can be made again.
    if (create && (!make_folder(data) || !make_folder(meta))) {
        host_unlock(&lock);
        return HOST_FAILURE;
    }
    Slot& s = slots[slot];
    s.active = 1;
    s.readonly = (mode & MODE_READ_ONLY) != 0;
    std::memcpy(s.path, data, sizeof(data));
    std::memcpy(s.meta, meta, sizeof(meta));
    std::memset(result, 0, sizeof(MountResult));
    std::snprintf(result->point.name, sizeof(result->point.name), "/savedata%d", slot & (SLOTS - 1));
    result->status = create ? 1 : 0;
    runtime_file_mount(slot, result->point.name, data, s.readonly);
    char point[16];
    std::memcpy(point, result->point.name, sizeof(point));
    host_unlock(&lock);
    std::printf("Mounted save '%s' at %s (%s)\n", name, point, create ? "created" : "existing");
    return 0;
}

std::int32_t umount_save(const Point* point) {
    host_lock(&lock);
    const int slot = slot_of(point);
    if (slot < 0) {
        host_unlock(&lock);
        return NOT_MOUNTED;
    }
    // The file mapping goes before the slot is marked free, both under the lock, so a new mount
    // cannot take the number while the old mapping stands.
    runtime_file_unmount(slot);
    slots[slot].active = 0;
    host_unlock(&lock);
    return 0;
}

// Changes one part of a save's parameters by reading the stored record, replacing what type
// selects and writing everything back. The lock is held across these steps, so two calls cannot
// lose each other's change. Type 0 is the whole record, 1 to 3 are texts, and 4 and 5 are plain
// numbers.
std::int32_t set_param(const Point* point, std::uint32_t type, const void* buffer, std::uint64_t size) {
    if (buffer == nullptr) {
        return BAD_ARGUMENT;
    }
    // Only the bytes a type reads are checked: a title may sit at the end of the game's memory.
    const std::uint64_t needed[] = {sizeof(Param), 0, 0, 0, 4, 8};
    // The type is checked before it indexes the table. Texts need 0 bytes, so a size of 0 is
    // accepted and clears the field.
    if (type > 5 || size < needed[type]) {
        return BAD_ARGUMENT;
    }
    // A text is read up to its terminator or its limit, each page checked before its first byte.
    const char* text = static_cast<const char*>(buffer);
    char copied[1024] = {};
    const std::uint64_t limit = type == 3 ? (size < 1023 ? size : 1023) : (size < 127 ? size : 127);
    if (type >= 1 && type <= 3) {
        for (std::uint64_t i = 0; i < limit; ++i) {
            // Access is asked once per 4096-byte page: for a text starting 16 bytes before a page
            // end, at i = 0 and i = 16.
            const bool new_page = i == 0 || ((reinterpret_cast<std::uint64_t>(text) + i) & 4095) == 0;
            if (new_page && !memory_guest_access(text + i, 1, false)) {
                return BAD_ARGUMENT;
            }
            if (text[i] == '\0') {
                break;
            }
            copied[i] = text[i];
        }
    } else if (!memory_guest_access(buffer, needed[type], false)) {
        return BAD_ARGUMENT;
    }
    host_lock(&lock);
    int slot = -1;
    if (const std::int32_t error = writable_slot(point, &slot)) {
        host_unlock(&lock);
        return error;
    }
    Param param = read_param(slots[slot].meta);
    switch (type) {
    case 0:
        std::memcpy(&param, buffer, sizeof(Param));
        break;
    case 1:
        std::memset(param.title, 0, sizeof(param.title));
        std::snprintf(param.title, sizeof(param.title), "%s", copied);
        break;
    case 2:
        std::memset(param.subtitle, 0, sizeof(param.subtitle));
        std::snprintf(param.subtitle, sizeof(param.subtitle), "%s", copied);
        break;
    case 3:
        std::memset(param.detail, 0, sizeof(param.detail));
        std::snprintf(param.detail, sizeof(param.detail), "%s", copied);
        break;
    case 4:
        std::memcpy(&param.user_param, buffer, 4);
        break;
    case 5:
        std::memcpy(&param.mtime, buffer, 8);
        break;
    }
    const bool written = write_param(slots[slot].meta, param);
    host_unlock(&lock);
    return written ? 0 : HOST_FAILURE;
}

std::int32_t save_icon(const Point* point, const Icon* icon) {
    if (!initialized) {
        return NOT_INITIALIZED;
    }
    if (!guest_readable(icon) || icon->buffer == nullptr || icon->data_size == 0 ||
        icon->buffer_size < icon->data_size || !memory_guest_access(icon->buffer, icon->data_size, false)) {
        return BAD_ARGUMENT;
    }
    host_lock(&lock);
    int slot = -1;
    if (const std::int32_t error = writable_slot(point, &slot)) {
        host_unlock(&lock);
        return error;
    }
    char path[PATH_BYTES + 16];
    char pending[PATH_BYTES + 16];
    std::snprintf(path, sizeof(path), "%s/icon0.png", slots[slot].meta);
    std::snprintf(pending, sizeof(pending), "%s/icon0.pending", slots[slot].meta);
    // The folder comes first, since the pending file is written inside it; a failure there skips
    // the write.
    const bool written =
        make_folder(slots[slot].meta) && runtime_replace_file(path, pending, icon->buffer, icon->data_size) == 0;
    host_unlock(&lock);
    return written ? 0 : HOST_FAILURE;
}

// Lists the title's saves that match a name pattern. The matches are gathered and sorted before
// the cut to capacity, so the guest gets the first ones in order: 5 matches with capacity 2 give
// hits 5 and count 2. Capacity 0 just counts. A title folder that cannot be opened is success with
// no hits.
std::int32_t search(const Search* query_pointer, Result* result) {
    if (!initialized) {
        return NOT_INITIALIZED;
    }
    if (!guest_readable(query_pointer) || !guest_writable(result)) {
        return BAD_ARGUMENT;
    }
    const Search query = *query_pointer;
    const std::uint32_t capacity = result->capacity;
    DirName* names = result->names;
    Param* params = result->params;
    SearchInfo* infos = result->infos;
    if (query.key > 5 || query.order > 1 || (capacity > 0 && names == nullptr)) {
        return BAD_ARGUMENT;
    }
    if (capacity > 0 && (!guest_writable(names, capacity) ||
                         (params != nullptr && !guest_writable(params, capacity)) ||
                         (infos != nullptr && !guest_writable(infos, capacity)))) {
        return BAD_ARGUMENT;
    }
    char pattern[DIR_NAME_BYTES] = "%";
    if (query.dir != nullptr) {
        if (!guest_readable(query.dir)) {
            return BAD_ARGUMENT;
        }
        const char* given = query.dir->name;
        if (given[0] != '\0') {
            if (std::memchr(given, 0, DIR_NAME_BYTES) == nullptr || std::strpbrk(given, "/\\:") != nullptr) {
                return BAD_ARGUMENT;
            }
            std::memcpy(pattern, given, DIR_NAME_BYTES);
        }
    }
    char title[TITLE_FOLDER_BYTES];
    if (!title_folder(query.user, title)) {
        return HOST_FAILURE;
    }
    std::fprintf(stderr, "SAVE_SEARCH user=%d pattern='%s' key=%u order=%u capacity=%u\n", query.user, pattern,
                 query.key, query.order, capacity);
    result->count = 0;
    result->hits = 0;
    DIR* folder = ::opendir(title);
    if (folder == nullptr) {
        return 0;
    }
    SearchRow* rows = nullptr;
    std::uint32_t used = 0;
    std::uint32_t allocated = 0;
    bool failed = false;
    while (dirent* entry = ::readdir(folder)) {
        const char* name = entry->d_name;
        char data[PATH_BYTES];
        char meta[PATH_BYTES];
        char param_path[PATH_BYTES + 16];
        struct stat info {};
        // The length test keeps the later copy within DirName, terminator included. Plain files,
        // metadata folders and names too long for the path buffers are passed over.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strstr(name, ".sce_sys") != nullptr ||
            std::strlen(name) >= DIR_NAME_BYTES || !pattern_matches(pattern, name) ||
            !format(data, "%s/%s", title, name) || !is_folder(data) || !format(meta, "%s/%s.sce_sys", title, name)) {
            continue;
        }
        std::snprintf(param_path, sizeof(param_path), "%s/param.bin", meta);
        // A save without param.bin is not listed.
        if (::stat(param_path, &info) != 0) {
            continue;
        }
        if (used == allocated) {
            // Room grows 16, 32, 64 and so on. A failed realloc leaves the old block valid, so
            // rows is kept until it is freed after the loop.
            const std::uint32_t grown = allocated == 0 ? 16 : allocated * 2;
            auto* bigger = static_cast<SearchRow*>(std::realloc(rows, sizeof(SearchRow) * grown));
            if (bigger == nullptr) {
                failed = true;
                break;
            }
            rows = bigger;
            allocated = grown;
        }
        SearchRow& row = rows[used++];
        std::memset(&row, 0, sizeof(row));
        std::memcpy(row.dir.name, name, std::strlen(name) + 1);
        row.param = read_param(meta);
        row.info.blocks = blocks_of(title, name);
    }
    ::closedir(folder);
    if (failed) {
        std::free(rows);
        return HOST_FAILURE;
    }
    if (used > 1) {
        ::qsort_r(rows, used, sizeof(SearchRow), compare_rows, const_cast<Search*>(&query));
    }
    result->hits = used;
    result->count = used < capacity ? used : capacity;
    for (std::uint32_t i = 0; i < result->count; ++i) {
        names[i] = rows[i].dir;
        if (params != nullptr) {
            params[i] = rows[i].param;
        }
        if (infos != nullptr) {
            infos[i] = rows[i].info;
        }
        std::fprintf(stderr, "SAVE_SEARCH found='%s' index=%u mtime=%lld\n", rows[i].dir.name, i,
                     static_cast<long long>(rows[i].param.mtime));
    }
    std::free(rows);
    return 0;
}

} // namespace

// Accepts a name only if it can be a single folder directly under the title folder: no separators,
// no dot entries, and no .sce_sys, which could collide with the metadata folder of another save.
// All DIR_NAME_BYTES must be readable, as mount_save copies the full array.
bool valid_dir_name(const char* name) {
    if (!memory_guest_access(name, DIR_NAME_BYTES, false) || std::memchr(name, 0, DIR_NAME_BYTES) == nullptr) {
        return false;
    }
    return name[0] != '\0' && std::strpbrk(name, "/\\:") == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0 && std::strstr(name, ".sce_sys") == nullptr;
}

// Builds the title's folder path and makes sure it exists. mkdir makes one level at a time, hence
// root, user and title in that order.
bool title_folder(std::int32_t user, char (&out)[TITLE_FOLDER_BYTES]) {
    if (user < 0) {
        return false;
    }
    const char* root = runtime_save_root();
    char user_folder[TITLE_FOLDER_BYTES];
    const int a = std::snprintf(user_folder, sizeof(user_folder), "%s/%d", root, user);
    const int b = std::snprintf(out, sizeof(out), "%s/%d/GAME00001", root, user);
    // Only b is compared with the size: the user path is a prefix of the title path, so it fits
    // whenever that does.
    if (a < 0 || b < 0 || std::size_t(b) >= sizeof(out)) {
        return false;
    }
    return make_folder(root) && make_folder(user_folder) && make_folder(out);
}

// A missing file gives an all-zero record and a short one leaves the remaining fields zero;
// callers are told of neither.
Param read_param(const char* meta_folder) {
    Param param{};
    char path[PATH_BYTES + 16];
    std::snprintf(path, sizeof(path), "%s/param.bin", meta_folder);
    if (FILE* file = std::fopen(path, "rb")) {
        const std::size_t got = std::fread(&param, 1, sizeof(param), file);
        (void)got;
        struct stat info {};
        if (::fstat(fileno(file), &info) == 0) {
            // The host file's modification time takes the place of the mtime stored inside it.
            param.mtime = info.st_mtim.tv_sec;
        }
        std::fclose(file);
    }
    return param;
}

bool pattern_matches(const char* pattern, const char* name) {
    // Table matching instead of backtracking: a pattern of many '%' stays cheap.
    const std::size_t p = std::strlen(pattern);
    const std::size_t n = std::strlen(name);
    if (p > 255 || n > 255) {
        return false;
    }
    // row[i] tells whether the pattern read so far matches the first i characters of the name;
    // next is the same with one more pattern character.
    bool row[256] = {};
    bool next[256] = {};
    row[0] = true; // the empty pattern matches the empty name
    for (std::size_t i = 1; i <= n; ++i) {
        row[i] = false;
    }
    for (std::size_t k = 0; k < p; ++k) {
        const char c = pattern[k];
        next[0] = c == '%' && row[0];
        for (std::size_t i = 1; i <= n; ++i) {
            if (c == '%') {
                // A '%' takes nothing (row[i]) or one character more (next[i - 1]). For pattern a%
                // and name abc, row is true only at 1 after the a, then at 1, 2 and 3 after the
                // '%', so the name matches.
                next[i] = row[i] || next[i - 1];
            } else {
                const bool same = c == '_' || std::tolower(static_cast<unsigned char>(c)) ==
                                                  std::tolower(static_cast<unsigned char>(name[i - 1]));
                next[i] = same && row[i - 1];
            }
        }
        std::memcpy(row, next, sizeof(row));
    }
    return row[n];
}

} // namespace save_data

// Looks up the handler for an imported name. The handlers are local to this unit, so this table is
// the only way to them from outside, and a new one must be listed here to be reachable.
std::uint64_t save_resolve(const char* identity) {
    using namespace save_data;
    static const Served served[] = {
        SERVED_FUNCTION("sceSaveDataInitialize3", initialize),
        SERVED_FUNCTION("sceSaveDataTerminate", terminate),
        SERVED_FUNCTION("sceSaveDataMount2", mount_save),
        SERVED_FUNCTION("sceSaveDataUmount", umount_save),
        SERVED_FUNCTION("sceSaveDataSetParam", set_param),
        SERVED_FUNCTION("sceSaveDataDirNameSearch", search),
        SERVED_FUNCTION("sceSaveDataSaveIcon", save_icon),
    };
    return served_in_library(identity, "#libSceSaveData#1#libSceSaveData#257", served);
}
