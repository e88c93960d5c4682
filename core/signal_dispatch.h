#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "common/types.h"

namespace Core {

// Handlers of guest access faults, asked in ascending priority. One handler per priority.
class SignalDispatch {
public:
    // Takes the host signal context and the fault address; true when it handled the fault. A
    // handler runs inside the signal handler of the faulting thread, which may hold any lock:
    // it allocates nothing, takes no lock, logs nothing and leaves work that needs any of that
    // to another thread.
    using AccessViolationHandler = bool (*)(void* context, void* fault_address);
    using IllegalInstructionHandler = bool (*)(void* context);

    // Handlers of one kind that can be registered; more are ignored.
    static constexpr u32 MaxHandlers = 16;

    // A second handler for a priority already taken is ignored, as is one beyond MaxHandlers.
    void RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority);
    void RegisterIllegalInstructionHandler(IllegalInstructionHandler handler, u32 priority);

    // Runs the access-violation handlers until one handles the fault. Safe inside a signal
    // handler: it takes no lock and allocates nothing, and neither do the handlers.
    bool DispatchAccessViolation(void* context, void* fault_address) const;

    // The page manager's guest fault handler owns priority 0.
    static constexpr u32 PageManagerPriority = 0;

private:
    // The fault path reads the handlers from inside a signal handler, possibly on a thread that
    // was registering one when it faulted, so it must not wait for anything. Registration builds
    // each new list in a fresh slot and publishes it with one atomic store; a published list is
    // never changed or freed, and registrations are rare and bounded, so the slots never run out.
    template <typename Handler>
    class HandlerList {
    public:
        struct Entry {
            u32 priority;
            Handler handler;
        };
        struct List {
            u32 count;
            std::array<Entry, MaxHandlers> entries;
        };

        void Add(Handler handler, u32 priority);
        const List& Current() const {
            return *current.load(std::memory_order_acquire);
        }

    private:
        std::array<List, MaxHandlers + 1> slots{};
        u32 used{1};
        std::atomic<const List*> current{&slots[0]};
    };

    std::mutex register_mutex;
    HandlerList<AccessViolationHandler> access_violation_handlers;
    HandlerList<IllegalInstructionHandler> illegal_instruction_handlers;
};

} // namespace Core
