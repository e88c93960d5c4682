// The system service, user service, system-module loader, PlayGo, app content, disc map and
// network-control libraries. Nothing of them exists on the PC: one logged-in user (id 1), the
// language from the settings, the host's time zone, a package that is completely installed as the
// content profile says, no add-on content, no network.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "content.h"
#include "gpu.h"
#include "host_lock.h"
#include "memory.h"
#include "services/guest_pointer.h"
#include "resolve.h"
#include "services/identity.h"
#include "service_resolvers.h"
#include "settings/settings.h"

namespace system_service {
namespace {

// Error codes by library.
constexpr std::int32_t SYSTEM_PARAMETER = std::int32_t(0x80A10003);
// As in the rest of this list, the top bit is set, so the value is negative as a signed result and
// cannot be mistaken for the success value 0.
constexpr std::int32_t SYSTEM_NO_EVENT = std::int32_t(0x80A10004);
constexpr std::int32_t USER_NOT_INITIALIZED = std::int32_t(0x80960002);
constexpr std::int32_t USER_ARGUMENT = std::int32_t(0x80960005);
constexpr std::int32_t USER_NO_EVENT = std::int32_t(0x80960007);
constexpr std::int32_t MODULE_INVALID = std::int32_t(0x805A1000);
constexpr std::int32_t MODULE_UNAVAILABLE = std::int32_t(0x805A1001);
constexpr std::int32_t PLAYGO_BAD_PARAMETER = std::int32_t(0x80B20004);
constexpr std::int32_t PLAYGO_NOT_INITIALIZED = std::int32_t(0x80B20005);
constexpr std::int32_t PLAYGO_ALREADY_INITIALIZED = std::int32_t(0x80B20006);
constexpr std::int32_t PLAYGO_BAD_HANDLE = std::int32_t(0x80B20009);
constexpr std::int32_t PLAYGO_BAD_POINTER = std::int32_t(0x80B2000A);
constexpr std::int32_t PLAYGO_BAD_SIZE = std::int32_t(0x80B2000B);
constexpr std::int32_t PLAYGO_BAD_CHUNK = std::int32_t(0x80B2000C);
constexpr std::int32_t PLAYGO_BAD_SPEED = std::int32_t(0x80B2000D);
constexpr std::int32_t PLAYGO_NOT_SUPPORTED = std::int32_t(0x80B2000E);
constexpr std::int32_t PLAYGO_BAD_LOCUS = std::int32_t(0x80B20010);
constexpr std::int32_t CONTENT_PARAMETER = std::int32_t(0x80D90002);
constexpr std::int32_t CONTENT_NOT_OWNED = std::int32_t(0x80D90007);
constexpr std::int32_t DISC_INVALID = std::int32_t(0x80020016);
constexpr std::int32_t DISC_HDD_PARAMETER = std::int32_t(0x81100001);
constexpr std::int32_t DISC_NOT_ON_HDD = std::int32_t(0x81100004);
constexpr std::int32_t NETCTL_INVALID = std::int32_t(0x80412107);
constexpr std::int32_t NETCTL_NO_SLOT = std::int32_t(0x80412105);
constexpr std::int32_t NETCTL_NOT_CONNECTED = std::int32_t(0x80412108);

// Returned by language() when the setting is missing, empty, not purely digits or above 30.
constexpr int LANGUAGE_FALLBACK = 17;
constexpr std::uint64_t PLAYGO_MIN_BUFFER = 0x200000;
// How long a speed of 0 lasts before pg_speed puts it back to 1.
constexpr std::uint64_t SPEED_RECOVERY_MS = 30000;
// Also the highest callback id, since ids are slot numbers plus one.
constexpr int NET_CALLBACKS = 8;

struct PlayGoInit {
    std::uint64_t buffer;
    std::uint32_t size;
    std::uint32_t reserved;
};

struct ToDo {
    std::uint16_t chunk;
    std::int8_t locus;
    std::int8_t reserved;
};

struct Progress {
    std::uint64_t completed;
    std::uint64_t total;
};

// A null fn marks the slot as free; data has no meaning then.
struct NetCallback {
    void* fn;
    void* data;
};

// Held for the check and set in pg_initialize, for the install speed with its timestamp, and for
// changes to the callback table.
HostLock lock;
int playgo_initialized;
int playgo_opened;
int install_speed = 1;
// Time of the last pg_set_speed in monotonic_ms() units; it matters only while install_speed is 0.
std::uint64_t speed_timestamp;
// Indexed by module id. Entries are set by module_load and not cleared again.
std::int32_t loaded_modules[256];
int local_user_initialized;
// One-shot flag: user_initialize raises it and the first successful user_event takes it down.
std::atomic<int> login_pending;
int content_initialized;
NetCallback net_callbacks[NET_CALLBACKS];

// The monotonic clock is used because changes to the wall clock must not stretch or cut an
// interval. For example, 12 s and 345678901 ns give 12345.
std::uint64_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000 + std::uint64_t(now.tv_nsec) / 1000000;
}

// Parses the setting by hand so that signs, spaces and trailing text are refused. "17" goes 1,
// then 17, while "31" passes the loop and is refused by the final range check.
int language() {
    const char* value = settings_get("language");
    if (value == nullptr || value[0] == '\0') {
        return LANGUAGE_FALLBACK;
    }
    int number = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        // Testing number before it is multiplied bounds it at 30 * 10 + 9 = 309, so a long run of
        // digits cannot overflow the int.
        if (*c < '0' || *c > '9' || number > 30) {
            return LANGUAGE_FALLBACK;
        }
        number = number * 10 + (*c - '0');
    }
    return number <= 30 ? number : LANGUAGE_FALLBACK;
}

// System service.

std::int32_t system_param(std::int32_t id, std::int32_t* out) {
    if (!guest_writable(out)) {
        return SYSTEM_PARAMETER;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    switch (id) {
    case 1:
        *out = language();
        return 0;
    case 2:
    case 3:
    case 1000:
        *out = 1;
        return 0;
    // tm_gmtoff is in seconds east of UTC and already includes daylight saving; the game gets
    // minutes, so 7200 becomes 120.
    case 4:
        ::localtime_r(&now, &local);
        *out = std::int32_t(local.tm_gmtoff / 60);
        return 0;
    // tm_isdst is negative when the state is unknown, and that is reported as 0 too.
    case 5:
        ::localtime_r(&now, &local);
        *out = local.tm_isdst > 0 ? 1 : 0;
        return 0;
    case 7:
        *out = 0;
        return 0;
    // Id 6 ends up here as well: it is a string and is served by system_string.
    default:
        return SYSTEM_PARAMETER;
    }
}

std::int32_t system_string(std::int32_t id, char* out, std::uint64_t size) {
    // Size 0 has to be refused before the subtractions below, where size - 1 would wrap around.
    if (id != 6 || size == 0 || size > 0xFFFFFFFFull || !guest_writable(out, size)) {
        return SYSTEM_PARAMETER;
    }
    // The name is taken whole and cut to the game's buffer: gethostname fails on a short buffer.
    char name[256] = {};
    // Passing one byte less than the array leaves the last zero in place, so strlen stops even if
    // the host name was cut.
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        return SYSTEM_PARAMETER;
    }
    const std::size_t length = std::strlen(name);
    // Leaves room for the terminator: an 11-character name in an 8-byte buffer keeps 7 characters,
    // with the zero at out[7].
    const std::size_t kept = length < size - 1 ? length : std::size_t(size - 1);
    std::memcpy(out, name, kept);
    out[kept] = '\0';
    // The final byte is cleared too; for a short name, the bytes between the two terminators keep
    // what the game had there.
    out[size - 1] = '\0';
    return 0;
}

std::int32_t system_status(std::uint8_t* record) {
    if (!guest_writable(record, 12)) {
        return SYSTEM_PARAMETER;
    }
    std::memset(record, 0, 12);
    return 0;
}

std::int32_t system_event(void* record) {
    // The record is only tested for null because there is never an event to write into it.
    return record == nullptr ? SYSTEM_PARAMETER : SYSTEM_NO_EVENT;
}

std::int32_t system_safe_area(float* ratio) {
    if (!guest_writable(ratio)) {
        return SYSTEM_PARAMETER;
    }
    *ratio = 1.0f;
    return 0;
}

std::int32_t hide_splash() {
    std::printf("System splash dismissed\n");
    return 0;
}

// User service.

std::int32_t user_initialize(const void*) {
    local_user_initialized = 1;
    // Each call raises the login event again, so initialising after a terminate reports the user
    // once more.
    login_pending.store(1);
    return 0;
}

std::int32_t user_terminate() {
    local_user_initialized = 0;
    // A login event that was not collected is dropped along with the session.
    login_pending.store(0);
    return 0;
}

std::int32_t user_initial(std::int32_t* id) {
    // The pointer is checked before the state, so a bad pointer gives the argument error even when
    // the service is not initialised.
    if (!guest_writable(id)) {
        return USER_ARGUMENT;
    }
    if (!local_user_initialized) {
        return USER_NOT_INITIALIZED;
    }
    *id = 1;
    return 0;
}

std::int32_t user_list(std::int32_t* ids) {
    if (!guest_writable(ids, 4)) {
        return USER_ARGUMENT;
    }
    ids[0] = 1;
    // The list has four places; -1 fills those without a user. Unlike user_initial, this call does
    // not require initialisation.
    ids[1] = ids[2] = ids[3] = -1;
    return 0;
}

std::int32_t user_event(std::int32_t* record) {
    if (!guest_writable(record, 2)) {
        return USER_ARGUMENT;
    }
    // The exchange reads and clears in one step, so of several threads polling at once only one
    // receives the login. The pointer check stands before it so that a failed call does not use up
    // the event.
    if (login_pending.exchange(0) == 0) {
        return USER_NO_EVENT;
    }
    // The second word is the id of the single user, the same 1 that user_initial and user_list
    // give.
    record[0] = 0;
    record[1] = 1;
    return 0;
}

// System-module loader.

struct Module {
    std::uint16_t id;
    const char* line; // null: nothing printed
};
// The modules that can be loaded. Ids must stay below 256, because module_load uses a matched id
// directly as an index into loaded_modules.
constexpr Module modules[] = {
    {0x83, "Loaded PlayGo backend: local package manifest complete"},
    {0x8E, nullptr},
    {0xA0, "Loaded isolated SaveData backend"},
    {0xA4, "Loaded MsgDialog backend (SDL message box)"},
    {0xAD, "Loaded local trophy-state backend"},
    {0xB4, "Loaded base-game AppContent backend"},
    {0xD7, "Loaded DiscMap backend for unpacked local files"},
};

// Listed modules count as present except for two that depend on the rest of the runtime: 0x83
// needs a complete package, and 0x8E needs the GPU side to serve its decoder.
bool module_available(std::uint16_t id) {
    if (id == 0x83) {
        return content_package_complete != 0;
    }
    if (id == 0x8E) {
        // A single function's identity stands for the whole library here: a nonzero address is
        // taken to mean the decoder is there.
        return gpu_resolve("qkgRiwHyheU#libSceVideodec#1#libSceVideodec#257") != 0;
    }
    return true;
}

std::int32_t module_load(std::uint16_t id) {
    if (id == 0) {
        return MODULE_INVALID;
    }
    for (const Module& module : modules) {
        // A listed but unavailable module matches nothing, so it falls out of the loop and gets
        // the same answer as an unknown id. Loading a module again succeeds again and repeats its
        // line.
        if (module.id == id && module_available(id)) {
            loaded_modules[id] = 1;
            if (module.line != nullptr) {
                std::printf("%s\n", module.line);
            }
            return 0;
        }
    }
    std::printf("Module backend unavailable: id=0x%x\n", unsigned(id));
    return MODULE_UNAVAILABLE;
}

std::int32_t module_loaded(std::uint16_t id) {
    // The range test comes first, since a 16-bit id can exceed the 256 entries. The && binds
    // tighter than the conditional, so both tests must hold for 0.
    return id < 256 && loaded_modules[id] ? 0 : MODULE_UNAVAILABLE;
}

// PlayGo: one handle, 1.

std::int32_t pg_initialize(const PlayGoInit* init) {
    // Readability is tested first because the buffer field lives in the game's memory. The buffer
    // address itself is only required to be nonzero.
    if (!guest_readable(init) || init->buffer == 0) {
        return PLAYGO_BAD_POINTER;
    }
    if (init->size < PLAYGO_MIN_BUFFER) {
        return PLAYGO_BAD_SIZE;
    }
    // Test and set happen under one lock, so of two racing calls one gets 0 and the other is told
    // it is already initialised.
    host_lock(&lock);
    std::int32_t answer = 0;
    if (playgo_initialized) {
        answer = PLAYGO_ALREADY_INITIALIZED;
    } else if (!content_package_complete) {
        answer = PLAYGO_NOT_SUPPORTED;
    } else {
        playgo_initialized = 1;
    }
    host_unlock(&lock);
    return answer;
}

std::int32_t pg_open(std::uint32_t* handle, const void* parameter) {
    if (!guest_writable(handle)) {
        return PLAYGO_BAD_POINTER;
    }
    if (parameter != nullptr) {
        return PLAYGO_BAD_PARAMETER;
    }
    if (!playgo_initialized) {
        return PLAYGO_NOT_INITIALIZED;
    }
    *handle = 1;
    playgo_opened = 1;
    return 0;
}

// Handle 1 is good only between pg_open and the next pg_close or pg_terminate.
bool open_handle(std::uint32_t handle) {
    return handle == 1 && playgo_opened;
}

// A second close finds the handle closed, like any other stale handle.
std::int32_t pg_close(std::uint32_t handle) {
    if (!open_handle(handle)) {
        return PLAYGO_BAD_HANDLE;
    }
    playgo_opened = 0;
    return 0;
}

std::int32_t pg_terminate() {
    playgo_initialized = 0;
    // Closing the handle here as well makes it stale at once, so it does not come back to life
    // with the next pg_initialize.
    playgo_opened = 0;
    return 0;
}

// The checks of every call that names chunks.
std::int32_t valid(std::uint32_t handle, const std::uint16_t* ids, std::uint32_t count) {
    if (!playgo_initialized) {
        return PLAYGO_NOT_INITIALIZED;
    }
    if (!open_handle(handle)) {
        return PLAYGO_BAD_HANDLE;
    }
    if (ids == nullptr) {
        return PLAYGO_BAD_POINTER;
    }
    if (count == 0) {
        return PLAYGO_BAD_SIZE;
    }
    if (!guest_readable(ids, count)) {
        return PLAYGO_BAD_POINTER;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // Chunk ids count from 0, so an id equal to the chunk count is already out of range.
        // pg_progress relies on this when it indexes the chunk sizes.
        if (ids[i] >= content_chunk_count) {
            return PLAYGO_BAD_CHUNK;
        }
    }
    return 0;
}

std::int32_t pg_locus(std::uint32_t handle, const std::uint16_t* ids, std::uint32_t count, std::int8_t* out) {
    if (const std::int32_t error = valid(handle, ids, count)) {
        return error;
    }
    if (!guest_writable(out, count)) {
        return PLAYGO_BAD_POINTER;
    }
    // One byte is written per requested chunk, which is why memset fits. The value 3 is one of the
    // loci that pg_set_todo accepts, and every chunk gets it since the package is fully installed.
    std::memset(out, 3, count);
    return 0;
}

std::int32_t pg_progress(std::uint32_t handle, const std::uint16_t* ids, std::uint32_t count, Progress* out) {
    if (const std::int32_t error = valid(handle, ids, count)) {
        return error;
    }
    if (!guest_writable(out)) {
        return PLAYGO_BAD_POINTER;
    }
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // An id listed twice is counted twice. Chunks of 100 and 50 bytes give 150 completed out
        // of 150, so progress reads as finished.
        total += content_chunk_sizes[ids[i]];
    }
    out->completed = total;
    out->total = total;
    return 0;
}

std::int32_t pg_eta(std::uint32_t handle, const std::uint16_t* ids, std::uint32_t count, std::int64_t* out) {
    if (const std::int32_t error = valid(handle, ids, count)) {
        return error;
    }
    if (!guest_writable(out)) {
        return PLAYGO_BAD_POINTER;
    }
    *out = 0;
    return 0;
}

std::int32_t pg_todo(std::uint32_t handle, ToDo* out, std::uint32_t count, std::uint32_t* entries) {
    if (!open_handle(handle)) {
        return PLAYGO_BAD_HANDLE;
    }
    // The output list is only tested for null, since an empty list means no entry is written; the
    // entry count is the one value stored.
    if (out == nullptr || !guest_writable(entries)) {
        return PLAYGO_BAD_POINTER;
    }
    if (count == 0) {
        return PLAYGO_BAD_SIZE;
    }
    *entries = 0;
    return 0;
}

// The list is checked but not kept, so pg_todo goes on reporting no entries. A count of 0 is
// accepted whatever the list pointer holds.
std::int32_t pg_set_todo(std::uint32_t handle, const ToDo* list, std::uint32_t count) {
    if (!open_handle(handle)) {
        return PLAYGO_BAD_HANDLE;
    }
    if (count > 0 && !guest_readable(list, count)) {
        return PLAYGO_BAD_POINTER;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (list[i].chunk >= content_chunk_count) {
            return PLAYGO_BAD_CHUNK;
        }
        // Locus 1 and negative values are refused, along with anything above 3.
        if (list[i].locus != 0 && list[i].locus != 2 && list[i].locus != 3) {
            return PLAYGO_BAD_LOCUS;
        }
    }
    return 0;
}

std::int32_t pg_speed(std::uint32_t handle, std::int32_t* speed) {
    if (!open_handle(handle)) {
        return PLAYGO_BAD_HANDLE;
    }
    if (!guest_writable(speed)) {
        return PLAYGO_BAD_POINTER;
    }
    host_lock(&lock);
    // Recovery happens on reading, without a timer, and only for speed 0; speeds 1 and 2 stay
    // until changed. If 0 was set at 10000 ms, a read at 40000 still gives 0 and one at 40001
    // gives 1.
    if (install_speed == 0 && monotonic_ms() - speed_timestamp > SPEED_RECOVERY_MS) {
        install_speed = 1;
    }
    *speed = install_speed;
    host_unlock(&lock);
    return 0;
}

std::int32_t pg_set_speed(std::uint32_t handle, std::int32_t speed) {
    if (!open_handle(handle)) {
        return PLAYGO_BAD_HANDLE;
    }
    if (speed < 0 || speed > 2) {
        return PLAYGO_BAD_SPEED;
    }
    // Speed and timestamp change under one lock, so pg_speed cannot judge a new 0 by an old time.
    // Setting 0 again restarts the 30 seconds.
    host_lock(&lock);
    install_speed = speed;
    speed_timestamp = monotonic_ms();
    host_unlock(&lock);
    return 0;
}

// The mask is accepted and dropped; only the handle can make this call fail.
std::int32_t pg_language(std::uint32_t handle, std::uint64_t) {
    if (!open_handle(handle)) {
        return PLAYGO_BAD_HANDLE;
    }
    host_lock(&lock);
    host_unlock(&lock);
    return 0;
}

// App content: the base game only.

std::int32_t content_init(const std::uint8_t* init, std::uint8_t* boot) {
    if (!guest_readable(init, 32) || !guest_writable(boot, 40)) {
        return CONTENT_PARAMETER;
    }
    // The parameter block must be entirely zero. A nonzero byte fails the call before boot is
    // cleared or the library counts as initialised.
    for (int i = 0; i < 32; ++i) {
        if (init[i] != 0) {
            return CONTENT_PARAMETER;
        }
    }
    std::memset(boot, 0, 40);
    content_initialized = 1;
    return 0;
}

std::int32_t content_addon(std::uint32_t service_label, const char* label, void* info) {
    // The info pointer is only tested for null, as nothing is written through it.
    if (!content_initialized || service_label != 0 || !guest_readable(label, 16) || info == nullptr) {
        return CONTENT_PARAMETER;
    }
    // The precision of 16 stops printing at the bytes just checked, since a full-length label need
    // not have a terminator.
    std::fprintf(stderr, "ADDCONT %.16s not owned\n", label);
    return CONTENT_NOT_OWNED;
}

// Disc map: the game's files are all local.

std::int32_t disc_local_hint(const char* path, std::int64_t offset, std::int64_t bytes, std::int32_t* flags,
                             std::int32_t* a, std::int32_t* b) {
    // All three outputs are checked before the first is written, so a failing call leaves none of
    // them changed. The path is only tested for null and is not looked up.
    if (offset < 0 || bytes < 0 || path == nullptr || !guest_writable(flags) || !guest_writable(a) || !guest_writable(b)) {
        return DISC_INVALID;
    }
    *flags = 0;
    *a = 0;
    *b = 0;
    return 0;
}

std::int32_t disc_hdd(const char* path, std::int64_t offset, std::int64_t bytes, std::int32_t* out) {
    // The arguments are still validated so that a malformed call gets its own error, different
    // from the answer a proper one receives.
    if (offset < 0 || bytes < 0 || path == nullptr || out == nullptr) {
        return DISC_HDD_PARAMETER;
    }
    return DISC_NOT_ON_HDD;
}

// Network control: never connected.

std::int32_t netctl_init() {
    return 0;
}

std::int32_t netctl_term() {
    host_lock(&lock);
    // Zeroing the table frees every slot, so ids given out earlier no longer name a callback.
    std::memset(net_callbacks, 0, sizeof(net_callbacks));
    host_unlock(&lock);
    return 0;
}

std::int32_t netctl_state(std::int32_t* state) {
    if (!guest_writable(state)) {
        return NETCTL_INVALID;
    }
    *state = 0;
    return 0;
}

std::int32_t netctl_info(std::int32_t code, void* out) {
    // Codes 1 to 22 are accepted as queries, yet even those end in the not-connected error and
    // leave out untouched.
    if (code < 1 || code > 22 || out == nullptr) {
        return NETCTL_INVALID;
    }
    return NETCTL_NOT_CONNECTED;
}

std::int32_t netctl_register(void* fn, void* data, std::int32_t* id) {
    if (fn == nullptr || !guest_writable(id)) {
        return NETCTL_INVALID;
    }
    host_lock(&lock);
    std::int32_t slot = -1;
    for (int i = 0; i < NET_CALLBACKS; ++i) {
        // The first free slot is taken, so an id released by netctl_unregister is reused before
        // higher ones.
        if (net_callbacks[i].fn == nullptr) {
            net_callbacks[i] = {fn, data};
            slot = i;
            break;
        }
    }
    host_unlock(&lock);
    if (slot < 0) {
        return NETCTL_NO_SLOT;
    }
    *id = slot + 1;
    return 0;
}

std::int32_t netctl_unregister(std::int32_t id) {
    if (id < 1 || id > NET_CALLBACKS) {
        return NETCTL_INVALID;
    }
    host_lock(&lock);
    // Clearing fn is enough to free the slot; the next registration overwrites data. Unregistering
    // a slot that is already free also returns 0.
    net_callbacks[id - 1].fn = nullptr;
    host_unlock(&lock);
    return 0;
}


const Served system_functions[] = {
    SERVED_FUNCTION("sceSystemServiceParamGetInt", system_param),
    SERVED_FUNCTION("sceSystemServiceParamGetString", system_string),
    SERVED_FUNCTION("sceSystemServiceGetStatus", system_status),
    SERVED_FUNCTION("sceSystemServiceReceiveEvent", system_event),
    SERVED_FUNCTION("sceSystemServiceGetDisplaySafeAreaInfo", system_safe_area),
    SERVED_FUNCTION("sceSystemServiceHideSplashScreen", hide_splash),
};
const Served user_functions[] = {
    SERVED_FUNCTION("sceUserServiceInitialize", user_initialize),
    SERVED_FUNCTION("sceUserServiceTerminate", user_terminate),
    SERVED_FUNCTION("sceUserServiceGetInitialUser", user_initial),
    SERVED_FUNCTION("sceUserServiceGetLoginUserIdList", user_list),
    SERVED_FUNCTION("sceUserServiceGetEvent", user_event),
};
const Served module_functions[] = {
    SERVED_FUNCTION("sceSysmoduleLoadModule", module_load),
    SERVED_FUNCTION("sceSysmoduleIsLoaded", module_loaded),
};
// This table is searched under two PlayGo library identities, ending in 257 and 256, so a game
// importing either gets the same functions.
const Served playgo_functions[] = {
    SERVED_FUNCTION("scePlayGoInitialize", pg_initialize),
    SERVED_FUNCTION("scePlayGoOpen", pg_open),
    SERVED_FUNCTION("scePlayGoClose", pg_close),
    SERVED_FUNCTION("scePlayGoTerminate", pg_terminate),
    SERVED_FUNCTION("scePlayGoGetLocus", pg_locus),
    SERVED_FUNCTION("scePlayGoGetProgress", pg_progress),
    SERVED_FUNCTION("scePlayGoGetEta", pg_eta),
    SERVED_FUNCTION("scePlayGoGetToDoList", pg_todo),
    SERVED_FUNCTION("scePlayGoSetToDoList", pg_set_todo),
    SERVED_FUNCTION("scePlayGoGetInstallSpeed", pg_speed),
    SERVED_FUNCTION("scePlayGoSetInstallSpeed", pg_set_speed),
    SERVED_FUNCTION("scePlayGoSetLanguageMask", pg_language),
};
const Served content_functions[] = {
    SERVED_FUNCTION("sceAppContentInitialize", content_init),
    SERVED_FUNCTION("sceAppContentGetAddcontInfo", content_addon),
};
const Served netctl_functions[] = {
    SERVED_FUNCTION("sceNetCtlInit", netctl_init),
    SERVED_FUNCTION("sceNetCtlTerm", netctl_term),
    SERVED_FUNCTION("sceNetCtlGetState", netctl_state),
    SERVED_FUNCTION("sceNetCtlGetInfo", netctl_info),
    SERVED_FUNCTION("sceNetCtlRegisterCallback", netctl_register),
    SERVED_FUNCTION("sceNetCtlUnregisterCallback", netctl_unregister),
};
// These entries carry the whole identity where the other tables carry a function name, so they are
// compared with the unreduced identity.
const Served disc_identities[] = {
    SERVED_FUNCTION("fJgP+wqifno#libSceDiscMap#1#libSceDiscMap#257", disc_local_hint),
    SERVED_FUNCTION("lbQKqsERhtE#libSceDiscMap#1#libSceDiscMap#257", disc_hdd),
};

} // namespace
} // namespace system_service

// Returns the address of the function serving this identity, or 0 when none of these libraries has
// it.
std::uint64_t service_resolve(const char* identity) {
    using namespace system_service;
    if (identity == nullptr) {
        return 0;
    }
    // Each library's names are matched only inside that library; the disc map by whole identity.
    const std::uint64_t answers[] = {
        served_address(disc_identities, identity),
        served_in_library(identity, "#libSceAppContent#1#libSceAppContentUtil#257", content_functions),
        served_in_library(identity, "#libSceNetCtl#1#libSceNetCtl#257", netctl_functions),
        served_in_library(identity, "#libSceSystemService#1#libSceSystemService#257", system_functions),
        served_in_library(identity, "#libSceUserService#1#libSceUserService#257", user_functions),
        served_in_library(identity, "#libSceSysmodule#1#libSceSysmodule#257", module_functions),
        served_in_library(identity, "#libScePlayGo#1#libScePlayGo#257", playgo_functions),
        served_in_library(identity, "#libScePlayGo#1#libScePlayGo#256", playgo_functions),
    };
    // All lookups have already run by now; the first nonzero address in array order wins.
    for (const std::uint64_t address : answers) {
        if (address != 0) {
            return address;
        }
    }
    return 0;
}
