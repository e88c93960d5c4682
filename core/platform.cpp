/*
 * Keeps a separate set of handlers for each interrupt id and runs them when that id is signalled.
 * Context finds or creates the set under the map's mutex, and the caller then takes the set's own
 * lock, so different ids do not block each other while handlers run. Because that lock is held
 * during the calls, a handler must not register, unregister or signal on its own id.
 */
#include "core/platform.h"

#include "common/assert.h"

namespace Platform {

namespace {
constexpr u32 MaxIrq = static_cast<u32>(InterruptId::InterruptIdMax);
}

IrqController::IrqContext& IrqController::Context(InterruptId irq) {
    std::scoped_lock lock{contexts_mutex};
    // The reference outlives the map lock: an unordered_map keeps its elements in place when it
    // rehashes, and no context is erased.
    return irq_contexts[static_cast<u32>(irq)];
}

void IrqController::RegisterOnce(InterruptId irq, IrqHandler handler) {
    auto& ctx = Context(irq);
    std::scoped_lock lock{ctx.m_lock};
    ctx.one_time_subscribers.push_back(std::move(handler));
}

void IrqController::Register(InterruptId irq, IrqHandler handler, void* owner) {
    ASSERT_MSG(static_cast<u32>(irq) <= MaxIrq, "Invalid IRQ number");
    auto& ctx = Context(irq);
    std::scoped_lock lock{ctx.m_lock};
    ASSERT_MSG(!ctx.persistent_handlers.contains(owner), "The handler is already registered!");
    ctx.persistent_handlers.emplace(owner, std::move(handler));
}

void IrqController::Unregister(InterruptId irq, void* owner) {
    ASSERT_MSG(static_cast<u32>(irq) <= MaxIrq, "Invalid IRQ number");
    auto& ctx = Context(irq);
    std::scoped_lock lock{ctx.m_lock};
    ctx.persistent_handlers.erase(owner);
}

void IrqController::Signal(InterruptId irq) {
    ASSERT_MSG(static_cast<u32>(irq) <= MaxIrq, "Unexpected IRQ signaled");
    auto& ctx = Context(irq);
    std::scoped_lock lock{ctx.m_lock};
    for (auto& [owner, handler] : ctx.persistent_handlers) {
        handler(irq);
    }
    // One signal consumes one one-time handler, the oldest. Three queued handlers therefore need
    // three signals.
    if (!ctx.one_time_subscribers.empty()) {
        IrqHandler handler = std::move(ctx.one_time_subscribers.front());
        ctx.one_time_subscribers.pop_front();
        handler(irq);
    }
}

} // namespace Platform
