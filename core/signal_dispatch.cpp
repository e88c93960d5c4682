/*
 * Registers fault handlers in priority order and offers an access violation to each in turn until
 * one accepts it. Registration is serialized by a mutex, while dispatch reads only the last
 * published list.
 */
#include "core/signal_dispatch.h"

namespace Core {

// Copies the current list into the next slot with the new entry merged in: adding 5 to priorities
// 0 and 10 gives 0, 5, 10. The caller must hold register_mutex.
template <typename Handler>
void SignalDispatch::HandlerList<Handler>::Add(Handler handler, u32 priority) {
    const List& old = Current();
    if (old.count == MaxHandlers || used == slots.size()) {
        return;
    }
    List& next = slots[used];
    next.count = 0;
    bool placed = false;
    for (u32 i = 0; i < old.count; ++i) {
        const Entry& entry = old.entries[i];
        // Leaving here publishes nothing, and used stays put, so the next call reuses the slot
        // from a count of 0.
        if (entry.priority == priority) {
            return;
        }
        if (!placed && priority < entry.priority) {
            next.entries[next.count++] = Entry{priority, handler};
            placed = true;
        }
        next.entries[next.count++] = entry;
    }
    if (!placed) {
        next.entries[next.count++] = Entry{priority, handler};
    }
    ++used;
    // Must come after the slot is filled: the release store pairs with the acquire load in
    // Current, so a reader sees complete entries.
    current.store(&next, std::memory_order_release);
}

void SignalDispatch::RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    std::scoped_lock lock{register_mutex};
    access_violation_handlers.Add(handler, priority);
}

void SignalDispatch::RegisterIllegalInstructionHandler(IllegalInstructionHandler handler,
                                                       u32 priority) {
    std::scoped_lock lock{register_mutex};
    illegal_instruction_handlers.Add(handler, priority);
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    const auto& list = access_violation_handlers.Current();
    for (u32 i = 0; i < list.count; ++i) {
        if (list.entries[i].handler(context, fault_address)) {
            return true;
        }
    }
    return false;
}

} // namespace Core
