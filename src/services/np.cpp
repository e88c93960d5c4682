// The NP (online service) manager of a console that is signed out: initialisation and handles
// work, state queries say signed out, and every request that would reach a server completes with
// the signed-out code.
#include <cstring>

#include "host_lock.h"
#include "memory.h"
#include "services/guest_pointer.h"
#include "resolve.h"
#include "services/identity.h"
#include "service_resolvers.h"

namespace np {
namespace {

constexpr std::int32_t INVALID_ARGUMENT = std::int32_t(0x80550003);
constexpr std::int32_t SIGNED_OUT = std::int32_t(0x80550006);
constexpr std::int32_t NO_CALLBACK_SLOT = std::int32_t(0x80550008);
constexpr std::int32_t BAD_SIZE = std::int32_t(0x80550011);
constexpr std::int32_t NO_REQUEST_SLOT = std::int32_t(0x80550013);
constexpr std::int32_t BAD_REQUEST = std::int32_t(0x80550014);
constexpr std::int32_t BUSY = std::int32_t(0x80550015);

constexpr int CALLBACKS = 8;
constexpr int REQUESTS = 128;
// Request ids run from 0x20000001 to 0x20000080, one per row of `requests`.
constexpr std::int32_t FIRST_REQUEST = 0x20000001;
constexpr std::uint32_t MAX_RESTRICTIONS = 256;

using StateCallback = void (*)(std::int32_t user, std::int32_t state, void* data);

// A null `fn` marks a free slot. `pending` is 1 while the callback still has to be run by
// check_callbacks().
struct Callback {
    void* fn;
    void* data;
    int pending;
};

// `result` is meaningful to the game only once `complete` is set; until then poll() answers BUSY.
struct Request {
    int active;
    int complete;
    std::int32_t result;
};

// Read straight from the game's memory, so the layout is fixed: 8 + 1 + 3 + 4 + 8 = 24 bytes,
// which the assertion below holds in place.
struct Restriction {
    std::uint64_t size;
    std::int8_t default_age;
    std::uint8_t padding[3];
    std::uint32_t count;
    const void* entries;
};
static_assert(sizeof(Restriction) == 24);

Callback callbacks[CALLBACKS];
Callback presence[CALLBACKS];
Request requests[REQUESTS];
unsigned char restriction_entries[MAX_RESTRICTIONS * 8];
// Guards the callback tables, the requests and the restriction entries.
HostLock lock;

std::int32_t set_title(const void* title, const void* secret) {
    return title == nullptr || secret == nullptr ? INVALID_ARGUMENT : 0;
}

// Any non-negative user gets state 0, the same value check_callbacks() passes to the callbacks.
std::int32_t get_state(std::int32_t user, std::int32_t* state) {
    if (user < 0 || !guest_writable(state)) {
        return INVALID_ARGUMENT;
    }
    *state = 0;
    return 0;
}

std::int32_t set_restriction(const Restriction* restriction) {
    if (!guest_readable(restriction)) {
        return INVALID_ARGUMENT;
    }
    // Works on a copy, so the values checked are the ones used even if the game changes its
    // structure meanwhile.
    const Restriction r = *restriction;
    // The limit on `count` is what keeps the copy below in bounds: 256 entries of 8 bytes fill
    // `restriction_entries` exactly. With a count of 0 the entries pointer is not looked at.
    if (r.size != sizeof(Restriction) || r.default_age < 0 || r.count > MAX_RESTRICTIONS ||
        (r.count > 0 && !memory_guest_access(r.entries, std::uint64_t(r.count) * 8, false))) {
        return INVALID_ARGUMENT;
    }
    if (r.count > 0) {
        host_lock(&lock);
        std::memcpy(restriction_entries, r.entries, std::size_t(r.count) * 8);
        host_unlock(&lock);
    }
    return 0;
}

// Shared by the four identity and presence queries. `out` must be non-null but is not written.
std::int32_t offline_identity(std::int32_t user, void* out) {
    return user >= 0 && out != nullptr ? SIGNED_OUT : INVALID_ARGUMENT;
}

// Takes the first free slot and answers its index plus one, 1 to 8. Taking the table by reference
// to an array of CALLBACKS ties the loop bound to its real size.
std::int32_t take_slot(Callback (&table)[CALLBACKS], void* fn, void* data, int pending) {
    if (fn == nullptr) {
        return INVALID_ARGUMENT;
    }
    host_lock(&lock);
    for (int i = 0; i < CALLBACKS; ++i) {
        if (table[i].fn == nullptr) {
            table[i] = {fn, data, pending};
            host_unlock(&lock);
            return i + 1;
        }
    }
    host_unlock(&lock);
    return NO_CALLBACK_SLOT;
}

std::int32_t register_state(void* fn, void* data) {
    return take_slot(callbacks, fn, data, 1);
}

// Kept in a table of its own that check_callbacks() does not walk, and never marked pending. Its
// ids count from 1 separately from those of the state callbacks.
std::int32_t register_presence(void* fn, void* data) {
    return take_slot(presence, fn, data, 0);
}

// Each state callback runs once, at the first check after its registration, outside the lock so
// that it may call the library again.
std::int32_t check_callbacks() {
    for (Callback& slot : callbacks) {
        host_lock(&lock);
        // The function, its data and the pending mark are handled under one lock, so two threads
        // checking at once cannot both run the same callback.
        void* fn = slot.pending ? slot.fn : nullptr;
        void* data = slot.data;
        // Cleared before the call, so a callback that itself calls check_callbacks() is not
        // entered again.
        slot.pending = 0;
        host_unlock(&lock);
        if (fn != nullptr) {
            // Reports state 0 for user 1.
            reinterpret_cast<StateCallback>(fn)(1, 0, data);
        }
    }
    return 0;
}

std::int32_t create_request(const std::uint64_t* parameter) {
    if (!guest_readable(parameter)) {
        return INVALID_ARGUMENT;
    }
    // The first 8 bytes of the parameter hold its size, and only 24 is accepted.
    if (*parameter != 24) {
        return BAD_SIZE;
    }
    host_lock(&lock);
    for (int i = 0; i < REQUESTS; ++i) {
        if (!requests[i].active) {
            // Starts active but not complete, so poll() answers BUSY until availability() has been
            // called. The whole row is rewritten, which clears whatever a deleted request left
            // there.
            requests[i] = {1, 0, SIGNED_OUT};
            host_unlock(&lock);
            return FIRST_REQUEST + i;
        }
    }
    host_unlock(&lock);
    return NO_REQUEST_SLOT;
}

// The request's index, or -1 when the id names none.
int index_of(std::int32_t id) {
    // Id 0x20000005 gives index 4. Ids outside the range give -1, which callers must test before
    // indexing.
    return id >= FIRST_REQUEST && id < FIRST_REQUEST + REQUESTS ? id - FIRST_REQUEST : -1;
}

// Completes the request on the spot. The 0 returned only means it was accepted; the signed-out
// outcome is picked up through poll().
std::int32_t availability(std::int32_t id, std::int32_t user) {
    if (user < 0) {
        return INVALID_ARGUMENT;
    }
    const int index = index_of(id);
    host_lock(&lock);
    if (index < 0 || !requests[index].active) {
        host_unlock(&lock);
        return BAD_REQUEST;
    }
    requests[index].complete = 1;
    requests[index].result = SIGNED_OUT;
    host_unlock(&lock);
    return 0;
}

std::int32_t poll(std::int32_t id, std::int32_t* result) {
    if (!guest_writable(result)) {
        return INVALID_ARGUMENT;
    }
    const int index = index_of(id);
    host_lock_shared(&lock);
    // Copied under the lock and examined after it. An id out of range yields an empty request,
    // which the test for `active` below turns into BAD_REQUEST.
    const Request request = index >= 0 ? requests[index] : Request{};
    host_unlock_shared(&lock);
    if (!request.active) {
        return BAD_REQUEST;
    }
    if (!request.complete) {
        return BUSY;
    }
    *result = request.result;
    return 0;
}

std::int32_t delete_request(std::int32_t id) {
    const int index = index_of(id);
    if (index < 0) {
        return BAD_REQUEST;
    }
    host_lock(&lock);
    // The old mark decides the answer: deleting the same request twice gives 0, then BAD_REQUEST.
    // The freed row, and with it the id, can go to a later request.
    const int was_active = requests[index].active;
    requests[index].active = 0;
    host_unlock(&lock);
    return was_active ? 0 : BAD_REQUEST;
}

} // namespace
} // namespace np

// Answers 0 when the identity is for another library or the name is not listed.
std::uint64_t np_resolve(const char* identity) {
    using namespace np;
    static const Served served[] = {
        SERVED_FUNCTION("sceNpSetNpTitleId", set_title),
        SERVED_FUNCTION("sceNpGetState", get_state),
        SERVED_FUNCTION("sceNpSetContentRestriction", set_restriction),
        SERVED_FUNCTION("sceNpGetOnlineId", offline_identity),
        SERVED_FUNCTION("sceNpGetAccountIdA", offline_identity),
        SERVED_FUNCTION("sceNpGetAccountCountryA", offline_identity),
        SERVED_FUNCTION("sceNpGetGamePresenceStatusA", offline_identity),
        SERVED_FUNCTION("sceNpRegisterStateCallbackA", register_state),
        SERVED_FUNCTION("sceNpRegisterGamePresenceCallbackA", register_presence),
        SERVED_FUNCTION("sceNpCheckCallback", check_callbacks),
        SERVED_FUNCTION("sceNpCreateAsyncRequest", create_request),
        SERVED_FUNCTION("sceNpCheckNpAvailabilityA", availability),
        SERVED_FUNCTION("sceNpPollAsync", poll),
        SERVED_FUNCTION("sceNpDeleteRequest", delete_request),
    };
    return served_in_library(identity, "#libSceNpManager#1#libSceNpManager#257", served);
}
