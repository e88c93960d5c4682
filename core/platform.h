/*
 * Declares the interrupt ids and the controller that keeps persistent and one-time handlers for
 * each of them.
 */
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/types.h"

namespace Platform {

enum class InterruptId : u32 {
    Compute0RelMem = 0,
    Compute1RelMem = 1,
    Compute2RelMem = 2,
    Compute3RelMem = 3,
    Compute4RelMem = 4,
    Compute5RelMem = 5,
    Compute6RelMem = 6,
    GfxFlip = 8,
    GpuIdle = 9,
    GfxEop = 64,
    // Equal to the highest id, not one past it, so range checks must include it.
    InterruptIdMax = 64,
};

using IrqHandler = std::function<void(InterruptId)>;

// Hub of GPU interrupts; handlers run on the signalling thread under the id's lock.
class IrqController {
public:
    void RegisterOnce(InterruptId irq, IrqHandler handler);
    void Register(InterruptId irq, IrqHandler handler, void* owner);
    void Unregister(InterruptId irq, void* owner);
    void Signal(InterruptId irq);

private:
    struct IrqContext {
        // Keyed by owner, which allows one persistent handler per owner and id and is what
        // Unregister looks up.
        std::unordered_map<void*, IrqHandler> persistent_handlers;
        std::deque<IrqHandler> one_time_subscribers;
        std::mutex m_lock;
    };

    IrqContext& Context(InterruptId irq);

    // Guards only the lookup and insertion in the map; each context's contents are under its own
    // m_lock.
    std::mutex contexts_mutex;
    std::unordered_map<u32, IrqContext> irq_contexts;
};

} // namespace Platform
