#include "core/signal_dispatch.h"

#include <array>

namespace Core {

void SignalDispatch::RegisterAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    std::scoped_lock lock{mutex};
    access_violation_handlers.emplace(priority, handler);
}

void SignalDispatch::RegisterIllegalInstructionHandler(IllegalInstructionHandler handler,
                                                       u32 priority) {
    std::scoped_lock lock{mutex};
    illegal_instruction_handlers.emplace(priority, handler);
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    std::array<AccessViolationHandler, 16> handlers{};
    size_t count = 0;
    {
        std::scoped_lock lock{mutex};
        for (const auto& [priority, handler] : access_violation_handlers) {
            if (count < handlers.size()) {
                handlers[count++] = handler;
            }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (handlers[i](context, fault_address)) {
            return true;
        }
    }
    return false;
}

} // namespace Core
