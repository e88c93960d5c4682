/*
 * Turns an imported function's identity into the address of the function that implements it, or 0
 * when this group does not serve it. Mutex and attribute functions are tried first, by exact match
 * of identifier plus library part, under either of two libraries. Whatever is left must belong to
 * the kernel library and is then looked up by API name. The tables are constant, so a lookup
 * changes no state here.
 */
#include <cstring>

#include "resolve.h"
#include "service_resolvers.h"
#include "services/identity.h"
#include "services/sync.h"

namespace {

using namespace sync_service;

struct ByNid {
    const char* nid;
    std::uint64_t address;
};

// Taking any function type lets functions with different signatures share one table as plain
// integers.
template <typename F>
std::uint64_t address_of(F* function) {
    return reinterpret_cast<std::uint64_t>(function);
}

// Mutex and attribute functions, matched as whole identities in both library parts.
const ByNid mutex_functions[] = {
    {"F8bUHwAG284", address_of(&orb_attr_init)},     // scePthreadMutexattrInit
    {"n2MMpvU8igI", address_of(&orb_attr_init)},     // scePthreadMutexattrInitForInternalLibc
    {"iMp8QpE+XO4", address_of(&orb_attr_type)},     // scePthreadMutexattrSettype
    {"1FGvU0i9saQ", address_of(&orb_attr_protocol)}, // scePthreadMutexattrSetprotocol
    {"smWEktiyyG0", address_of(&orb_attr_destroy)},  // scePthreadMutexattrDestroy
    {"cmo1RIYva9o", address_of(&orb_mutex_init)},    // scePthreadMutexInit
    {"9UK1vLZQft4", address_of(&orb_mutex_lock)},    // scePthreadMutexLock
    {"upoVrzMHFeE", address_of(&orb_mutex_try)},     // scePthreadMutexTrylock
    {"tn3VlD0hG60", address_of(&orb_mutex_unlock)},  // scePthreadMutexUnlock
    {"2Of0f+3mhhE", address_of(&orb_mutex_destroy)}, // scePthreadMutexDestroy
    {"dQHWEsJtoE4", address_of(&attr_init)},         // pthread_mutexattr_init
    {"mDmgMOGVUqg", address_of(&attr_type)},         // pthread_mutexattr_settype
    {"5txKfcMUAok", address_of(&attr_protocol)},     // pthread_mutexattr_setprotocol
    {"HF7lK46xzjY", address_of(&attr_destroy)},      // pthread_mutexattr_destroy
    {"ttHNfU+qDBU", address_of(&mutex_init)},        // pthread_mutex_init
    {"7H0iTOciTLo", address_of(&mutex_lock)},        // pthread_mutex_lock
    {"K-jXhbt2gn4", address_of(&mutex_try)},         // pthread_mutex_trylock
    {"2Z+PpY6CaJg", address_of(&mutex_unlock)},      // pthread_mutex_unlock
    {"ltCfaGr2JGE", address_of(&mutex_destroy)},     // pthread_mutex_destroy
};

// Read-write lock and condition-variable functions, matched by name in libkernel only.
const Served kernel_functions[] = {
    {"scePthreadRwlockInit", address_of(&rw_init)},
    {"scePthreadRwlockRdlock", address_of(&rw_read)},
    {"scePthreadRwlockWrlock", address_of(&rw_write)},
    {"scePthreadRwlockTryrdlock", address_of(&rw_try_read)},
    {"scePthreadRwlockTrywrlock", address_of(&rw_try_write)},
    {"scePthreadRwlockUnlock", address_of(&rw_unlock)},
    {"scePthreadRwlockDestroy", address_of(&rw_destroy)},
    {"scePthreadCondInit", address_of(&orb_cond_init)},
    {"scePthreadCondWait", address_of(&orb_cond_wait)},
    {"scePthreadCondTimedwait", address_of(&orb_cond_timedwait)},
    {"scePthreadCondSignal", address_of(&orb_cond_signal)},
    {"scePthreadCondBroadcast", address_of(&orb_cond_broadcast)},
    {"scePthreadCondDestroy", address_of(&orb_cond_destroy)},
};

// The identity must be the nid followed directly by the library part, with nothing after it. For
// an 11-character nid, the comparison with library_part starts at identity + 11. An identity
// shorter than the nid already fails strncmp, so the offset is never applied past its terminator.
bool is_identity(const char* identity, const char* nid, const char* library_part) {
    const size_t nid_length = std::strlen(nid);
    return std::strncmp(identity, nid, nid_length) == 0 &&
           std::strcmp(identity + nid_length, library_part) == 0;
}

} // namespace

std::uint64_t sync_resolve(const char* identity) {
    if (identity == nullptr) {
        return 0;
    }
    // A linear scan that accepts the same entry under both libraries, so one address answers
    // either import.
    for (const ByNid& entry : mutex_functions) {
        if (is_identity(identity, entry.nid, kLibKernel) ||
            is_identity(identity, entry.nid, kLibScePosix)) {
            return entry.address;
        }
    }
    // The name lookup below ignores the library, so this test keeps a function of the same name in
    // another library from being answered here.
    if (!identity_has_library(identity, kLibKernel)) {
        return 0;
    }
    // A name missing from the table is expected to come back as 0, like the other refusals.
    return served_address(kernel_functions, runtime_api_name(identity));
}
