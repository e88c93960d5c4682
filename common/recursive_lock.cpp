#include <tsl/robin_map.h>

#include "common/assert.h"
#include "common/recursive_lock.h"

namespace Common::Detail {
namespace {

thread_local tsl::robin_map<void*, RecursiveLockState> g_recursive_locks;

} // namespace

bool IncrementRecursiveLock(void* lock, RecursiveLockType type) {
    RecursiveLockState& state = g_recursive_locks[lock];
    if (state.count == 0) {
        ASSERT(state.type == RecursiveLockType::None);
        state.type = type;
    }
    ASSERT(state.type == type);
    return state.count++ == 0;
}

bool DecrementRecursiveLock(void* lock, RecursiveLockType type) {
    auto it = g_recursive_locks.find(lock);
    // A release of a lock never taken finds no state; it fails the checks below like the default.
    const RecursiveLockState state = it != g_recursive_locks.end() ? it->second : RecursiveLockState{};
    ASSERT(state.type == type && state.count > 0);
    if (state.count == 1) {
        g_recursive_locks.erase(it);
        return true;
    }
    it.value().count = state.count - 1;
    return false;
}

} // namespace Common::Detail
