// Trophies, answered locally: the unlock state of each user is a 128-bit map in a small file of the
// user data folder, and the trophies the game may unlock are those of the content profile. Nothing is
// shown and no platinum trophy is ever reported.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "content.h"
#include "host_lock.h"
#include "memory.h"
#include "services/guest_pointer.h"
#include "resolve.h"
#include "services/identity.h"
#include "service_resolvers.h"
#include "services/files.h"

namespace trophies {
namespace {

// Error codes returned to the game. The top bit is set, so they are negative as signed 32-bit
// values, while success is 0.
constexpr std::int32_t WRITE_FAILED = std::int32_t(0x80551601);
constexpr std::int32_t BAD_ARGUMENT = std::int32_t(0x80551604);
constexpr std::int32_t NO_FREE = std::int32_t(0x80551605);
constexpr std::int32_t UNKNOWN_TROPHY = std::int32_t(0x80551607);
constexpr std::int32_t BAD_HANDLE = std::int32_t(0x80551608);
constexpr std::int32_t BAD_CONTEXT = std::int32_t(0x80551609);
constexpr std::int32_t INVALID_PAIR = std::int32_t(0x8055160F);

constexpr int CONTEXTS = 8;
constexpr int HANDLES = 16;
// Must equal the number of bits in Context::flags, four words of 32.
constexpr std::int32_t BITMAP_TROPHIES = 128;

// State of one user's trophy set. create_context fills in active and user; register_context adds
// the file path and the saved flags and then sets registered, which valid requires before an
// unlock or a query.
struct Context {
    int active;
    int registered;
    std::int32_t user;
    std::uint32_t flags[4];
    char file[1400];
};

// Slot i belongs to the number i + 1 that the game holds, so 0 is not a valid context or handle.
Context contexts[CONTEXTS];
int handles[HANDLES];
// Guards both tables, and is also held while a state file is loaded or replaced.
HostLock lock;

// The caller holds the lock.
bool valid(std::int32_t context, std::int32_t handle) {
    // The range tests come first, so an out-of-range number is not used as an index.
    return context >= 1 && context <= CONTEXTS && contexts[context - 1].active && contexts[context - 1].registered &&
           handle >= 1 && handle <= HANDLES && handles[handle - 1];
}

// Only ids of the content profile that fit the 128-bit map can be unlocked.
bool unlockable(std::int32_t id) {
    // This bound also keeps the word index in unlock within flags.
    if (id < 0 || id >= BITMAP_TROPHIES) {
        return false;
    }
    for (std::uint32_t i = 0; i < content_trophy_count; ++i) {
        if (content_trophy_ids[i] == id) {
            return true;
        }
    }
    return false;
}

// Gives the game the number (index + 1) of the entry taken, or NO_FREE when none was.
std::int32_t hand_out(int taken, std::int32_t* out) {
    // The output is left untouched when no slot was free.
    if (taken < 0) {
        return NO_FREE;
    }
    *out = taken + 1;
    return 0;
}

std::int32_t create_handle(std::int32_t* out) {
    // Checked before a slot is taken, so a bad pointer doesn't use one up.
    if (!guest_writable(out)) {
        return BAD_ARGUMENT;
    }
    host_lock(&lock);
    int taken = -1;
    for (int i = 0; i < HANDLES; ++i) {
        if (!handles[i]) {
            handles[i] = 1;
            taken = i;
            break;
        }
    }
    host_unlock(&lock);
    return hand_out(taken, out);
}

std::int32_t create_context(std::int32_t* out, std::int32_t user, std::uint32_t label, std::uint64_t options) {
    if (!guest_writable(out) || user < 0 || label != 0 || options != 0) {
        return BAD_ARGUMENT;
    }
    host_lock(&lock);
    int taken = -1;
    for (int i = 0; i < CONTEXTS; ++i) {
        if (!contexts[i].active) {
            // Destroying a context clears active alone, so the reset here removes the previous
            // owner's registered mark, path and flags.
            contexts[i] = Context{};
            contexts[i].active = 1;
            contexts[i].user = user;
            taken = i;
            break;
        }
    }
    host_unlock(&lock);
    return hand_out(taken, out);
}

// Ties a context to its state file and loads the saved unlocks. It tests the numbers itself
// because valid would demand a context that is already registered.
std::int32_t register_context(std::int32_t context, std::int32_t handle, std::uint64_t options) {
    if (options != 0) {
        return BAD_ARGUMENT;
    }
    host_lock(&lock);
    if (context < 1 || context > CONTEXTS || !contexts[context - 1].active || handle < 1 || handle > HANDLES ||
        !handles[handle - 1]) {
        host_unlock(&lock);
        return BAD_CONTEXT;
    }
    Context& c = contexts[context - 1];
    char folder[1200];
    std::snprintf(folder, sizeof(folder), "%s/trophies", runtime_user_root());
    ::mkdir(folder, 0777);
    // User 3 gets GAME00001-user3.bin in the trophies folder. The buffer is 200 bytes larger than
    // folder, enough for the longest suffix.
    std::snprintf(c.file, sizeof(c.file), "%s/GAME00001-user%d.bin", folder, c.user);
    // Zeroed before reading, so a missing file means nothing is unlocked and a short one leaves
    // the remaining bits clear.
    std::memset(c.flags, 0, sizeof(c.flags));
    if (FILE* file = std::fopen(c.file, "rb")) {
        const std::size_t got = std::fread(c.flags, 1, sizeof(c.flags), file);
        (void)got;
        std::fclose(file);
    }
    // Set last, once the path and flags that unlock relies on are in place.
    c.registered = 1;
    host_unlock(&lock);
    return 0;
}

// Copies out the 16-byte map under the shared lock, so queries don't block each other. The count
// is the number of trophies in the content profile, not the number unlocked.
std::int32_t unlock_state(std::int32_t context, std::int32_t handle, std::uint32_t* flags, std::uint32_t* count) {
    if (!memory_guest_access(flags, 16, true) || !guest_writable(count)) {
        return BAD_ARGUMENT;
    }
    host_lock_shared(&lock);
    if (!valid(context, handle)) {
        host_unlock_shared(&lock);
        return INVALID_PAIR;
    }
    std::memcpy(flags, contexts[context - 1].flags, 16);
    host_unlock_shared(&lock);
    *count = content_trophy_count;
    return 0;
}

std::int32_t unlock(std::int32_t context, std::int32_t handle, std::int32_t id, std::int32_t* platinum) {
    if (!guest_writable(platinum)) {
        return BAD_ARGUMENT;
    }
    if (!unlockable(id)) {
        return UNKNOWN_TROPHY;
    }
    host_lock(&lock);
    if (!valid(context, handle)) {
        host_unlock(&lock);
        return INVALID_PAIR;
    }
    Context& c = contexts[context - 1];
    // Id 37 sets bit 5 of word 1. Unlocking a trophy again changes nothing in the map but still
    // rewrites the file and succeeds.
    c.flags[id / 32] |= 1u << (id % 32);
    *platinum = -1;
    // The whole map is replaced at once, so a crash never leaves a torn state file.
    char pending[1416];
    std::snprintf(pending, sizeof(pending), "%s.pending", c.file);
    // Saving under the lock stops two unlocks from using the same pending file at once. If the
    // write fails, the bit stays set in memory and is included in this context's next save.
    const bool written = runtime_replace_file(c.file, pending, c.flags, sizeof(c.flags)) == 0;
    host_unlock(&lock);
    return written ? 0 : WRITE_FAILED;
}

// Releasing a handle that is already free also returns 0.
std::int32_t destroy_handle(std::int32_t handle) {
    if (handle < 1 || handle > HANDLES) {
        return BAD_HANDLE;
    }
    host_lock(&lock);
    handles[handle - 1] = 0;
    host_unlock(&lock);
    return 0;
}

std::int32_t destroy_context(std::int32_t context) {
    if (context < 1 || context > CONTEXTS) {
        return BAD_CONTEXT;
    }
    host_lock(&lock);
    // The state file stays on disk for the next registration. A leftover registered mark is
    // harmless to valid, which tests active as well.
    contexts[context - 1].active = 0;
    host_unlock(&lock);
    return 0;
}

} // namespace
} // namespace trophies

// Looks the import up in the trophy library's table.
std::uint64_t trophy_resolve(const char* identity) {
    using namespace trophies;
    static const Served served[] = {
        SERVED_FUNCTION("sceNpTrophyCreateHandle", create_handle),
        SERVED_FUNCTION("sceNpTrophyCreateContext", create_context),
        SERVED_FUNCTION("sceNpTrophyRegisterContext", register_context),
        SERVED_FUNCTION("sceNpTrophyGetTrophyUnlockState", unlock_state),
        SERVED_FUNCTION("sceNpTrophyUnlockTrophy", unlock),
        SERVED_FUNCTION("sceNpTrophyDestroyHandle", destroy_handle),
        SERVED_FUNCTION("sceNpTrophyDestroyContext", destroy_context),
    };
    return served_in_library(identity, "#libSceNpTrophy#1#libSceNpTrophy#257", served);
}
