#pragma once

#include <map>
#include <mutex>

#include "common/types.h"

namespace Core {

// Handlers of guest access faults, asked in ascending priority. One handler per priority.
class SignalDispatch {
public:
    // Takes the host signal context and the fault address; true when it handled the fault.
    using AccessViolationHandler = bool (*)(void* context, void* fault_address);
    using IllegalInstructionHandler = bool (*)(void* context);

    // A second handler for a priority already taken is ignored.
    void RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority);
    void RegisterIllegalInstructionHandler(IllegalInstructionHandler handler, u32 priority);

    // Runs the access-violation handlers until one handles the fault.
    bool DispatchAccessViolation(void* context, void* fault_address) const;

    // The page manager's guest fault handler owns priority 0.
    static constexpr u32 PageManagerPriority = 0;

private:
    // Handlers are registered while the renderer is built and never removed; the fault path reads
    // the set from inside a signal handler, so it is copied out under the lock only briefly.
    mutable std::mutex mutex;
    std::map<u32, AccessViolationHandler> access_violation_handlers;
    std::map<u32, IllegalInstructionHandler> illegal_instruction_handlers;
};

} // namespace Core
