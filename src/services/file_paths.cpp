// Guest paths to host paths: the three roots, the fixed prefixes, the save mounts laid over them,
// and the case folding of game-folder paths.
#include <dirent.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "host_lock.h"
#include "services/files.h"
#include "settings/settings.h"

namespace files {
namespace {

// One overlay: paths under `guest` go to `host` while `active` is set.
struct Mount {
    char guest[32];
    char host[1200];
    int active;
    int readonly;
};

// Guarded by `registry`: translate reads under the shared lock, mounting and unmounting take it
// exclusively.
Mount mounts[MOUNT_SLOTS];
pthread_once_t roots_once = PTHREAD_ONCE_INIT;
char app_root[1024];
char user_root[1024];
char save_root[1200];

// Fixed guest prefixes in the order they are tried; the user-folder ones name a folder of the
// user data folder, the game-folder ones are read-only.
struct Prefix {
    const char* guest;
    bool game_folder;
};
// Each entry marked false needs its folder in user_folders, which is what creates it on the host.
constexpr Prefix prefixes[] = {
    {"/app0", true},   {"/hostapp", true}, {"/temp0", false},
    {"/download0", false}, {"/data", false}, {"/savedata0", false},
};
constexpr const char* user_folders[] = {"temp0", "download0", "data", "savedata0"};

// Runs once through ensure_roots; the three roots do not change afterwards, so they are read
// without a lock.
void initialize() {
    const char* game = settings_get("game_dir");
    std::snprintf(app_root, sizeof(app_root), "%s", game != nullptr ? game : "");
    // The same folder the GPU library is given; an empty KEL_USER_DIR counts as unset there too.
    settings_user_dir(user_root, sizeof(user_root));
    const char* saves = settings_get("save_dir");
    // An unset or empty setting falls back to "savedata" inside the user folder.
    if (saves != nullptr && saves[0] != '\0') {
        std::snprintf(save_root, sizeof(save_root), "%s", saves);
    } else {
        std::snprintf(save_root, sizeof(save_root), "%s/savedata", user_root);
    }
    ::mkdir(user_root, 0777);
    // The user folder is made first because mkdir creates a single level. Results are ignored,
    // since the folders normally exist already.
    for (const char* folder : user_folders) {
        char path[1100];
        std::snprintf(path, sizeof(path), "%s/%s", user_root, folder);
        ::mkdir(path, 0777);
    }
}

void ensure_roots() {
    pthread_once(&roots_once, initialize);
}

// True when `path` begins with `prefix` followed by '/' or the end.
bool has_prefix(const char* path, const char* prefix) {
    // "/data" matches "/data" and "/data/x" but not "/database".
    const std::size_t length = std::strlen(prefix);
    return std::strncmp(path, prefix, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

bool has_parent_component(const char* path) {
    // Only a whole ".." component counts: "/a/../b" is caught, "/a/..b" is not.
    for (const char* p = path; *p != '\0'; ++p) {
        if ((p == path || p[-1] == '/') && p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) {
            return true;
        }
    }
    return false;
}

// The game's files were named on a case-insensitive file system: a component that does not exist
// as written is replaced by the one entry of its folder that matches ignoring case.
void fold_case(char* host, std::size_t root_length) {
    struct stat info {};
    // The usual case: the path exists as written and no folder has to be read.
    if (::stat(host, &info) == 0) {
        return;
    }
    // Begins after the root, whose own spelling is left alone.
    char* p = host + root_length;
    while (*p != '\0') {
        while (*p == '/') {
            ++p;
        }
        if (*p == '\0') {
            return;
        }
        char* end = p;
        while (*end != '\0' && *end != '/') {
            ++end;
        }
        const std::size_t length = std::size_t(end - p);
        if (length > 255) {
            return;
        }
        // The path is cut after this component for the stat, then restored, so each step tests
        // only the part walked so far.
        const char saved = *end;
        *end = '\0';
        const bool exists = ::stat(host, &info) == 0;
        *end = saved;
        if (!exists) {
            char folder[HOST_PATH_BYTES];
            // Everything before the component, with earlier components already corrected. If the
            // disk has "data/level1.pak", then "/Data/Level1.PAK" first becomes
            // "/data/Level1.PAK", and that folder is searched next.
            const std::size_t folder_length = std::size_t(p - host);
            std::memcpy(folder, host, folder_length);
            folder[folder_length] = '\0';
            DIR* dir = ::opendir(folder_length == 0 ? "." : folder);
            if (dir == nullptr) {
                return;
            }
            char component[256];
            std::memcpy(component, p, length);
            component[length] = '\0';
            bool found = false;
            while (dirent* entry = ::readdir(dir)) {
                // Equal length is required because the name is written over the old one in place.
                if (std::strlen(entry->d_name) == length && ::strcasecmp(entry->d_name, component) == 0) {
                    std::memcpy(p, entry->d_name, length);
                    found = true;
                    break;
                }
            }
            ::closedir(dir);
            if (!found) {
                // With no match the rest stays as written, and the caller's own file call will
                // report it missing.
                return;
            }
        }
        p = end;
    }
}

int join(char* host, const char* root, const char* rest) {
    // snprintf returns the length it needed, so a cut-off path is reported as too long instead of
    // being used.
    const int length = std::snprintf(host, HOST_PATH_BYTES, "%s%s", root, rest);
    return length < 0 || std::uint64_t(length) >= HOST_PATH_BYTES ? G_ENAMETOOLONG : 0;
}

} // namespace

// Answers 0 or a G_ error; `host` needs HOST_PATH_BYTES of room and holds a usable path only on 0.
// Mounts are tried first, then the fixed prefixes.
int translate(const char* guest, char* host, bool write) {
    ensure_roots();
    if (guest == nullptr || guest[0] == '\0') {
        return G_ENOENT;
    }
    char full[GUEST_PATH_BYTES];
    // Relative paths belong to the game folder: "a.bin" becomes "/app0/a.bin".
    const int length = std::snprintf(full, sizeof(full), guest[0] == '/' ? "%s" : "/app0/%s", guest);
    if (length < 0 || std::uint64_t(length) >= sizeof(full)) {
        return G_ENAMETOOLONG;
    }
    // Refused before any root is put in front, since a ".." could lead out of that root.
    if (std::strchr(full, '\\') != nullptr || std::strchr(full, ':') != nullptr || has_parent_component(full)) {
        return G_EACCES;
    }
    host_lock_shared(&registry);
    // The lowest matching slot wins. With "/savedata0" mounted on "/h/s", "/savedata0/x" becomes
    // "/h/s/x".
    for (const Mount& mount : mounts) {
        if (mount.active && has_prefix(full, mount.guest)) {
            const int answer = write && mount.readonly ? G_EROFS
                                                       : join(host, mount.host, full + std::strlen(mount.guest));
            host_unlock_shared(&registry);
            return answer;
        }
    }
    host_unlock_shared(&registry);
    for (const Prefix& prefix : prefixes) {
        if (!has_prefix(full, prefix.guest)) {
            continue;
        }
        const char* rest = full + std::strlen(prefix.guest);
        if (!prefix.game_folder) {
            char root[1100];
            // The + 1 skips the prefix's slash: "/temp0" names "temp0" under the user folder.
            std::snprintf(root, sizeof(root), "%s/%s", user_root, prefix.guest + 1);
            return join(host, root, rest);
        }
        if (write) {
            return G_EROFS;
        }
        // Without a game folder the prefix would name the host's own root folder.
        if (app_root[0] == '\0') {
            return G_ENOENT;
        }
        if (const int error = join(host, app_root, rest)) {
            return error;
        }
        // Case folding is done for game files only; user folders and mounts keep the spelling
        // given.
        fold_case(host, std::strlen(app_root));
        return 0;
    }
    return G_ENOENT;
}

} // namespace files

// The roots are set up on first use, so this may be called before any translate.
const char* runtime_user_root() {
    files::ensure_roots();
    return files::user_root;
}

const char* runtime_save_root() {
    files::ensure_roots();
    return files::save_root;
}

int runtime_file_mount(int slot, const char* guest, const char* host, int readonly) {
    using files::mounts;
    // Over-long names are refused here, so the copies below cannot be cut short.
    if (slot < 0 || slot >= files::MOUNT_SLOTS || guest == nullptr || host == nullptr ||
        std::strlen(guest) >= sizeof(mounts[0].guest) || std::strlen(host) >= sizeof(mounts[0].host)) {
        return -1;
    }
    // The exclusive lock keeps translate from seeing a half-written entry. A slot already in use
    // is simply replaced.
    host_lock(&files::registry);
    std::snprintf(mounts[slot].guest, sizeof(mounts[slot].guest), "%s", guest);
    std::snprintf(mounts[slot].host, sizeof(mounts[slot].host), "%s", host);
    mounts[slot].readonly = readonly;
    mounts[slot].active = 1;
    host_unlock(&files::registry);
    return 0;
}

void runtime_file_unmount(int slot) {
    if (slot < 0 || slot >= files::MOUNT_SLOTS) {
        return;
    }
    host_lock(&files::registry);
    // Clearing the flag is enough; the old names stay until the slot is mounted again.
    files::mounts[slot].active = 0;
    host_unlock(&files::registry);
}
