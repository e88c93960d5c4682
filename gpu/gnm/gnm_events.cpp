/*
 * Connects GPU interrupts to the kernel event queues a game waits on. Adding an event stores it in
 * the queue and also registers a handler with the process-wide interrupt controller, keyed by id
 * and queue pointer. When the interrupt fires, the handler looks the queue up by handle, marks
 * matching events as triggered under the queue's mutex, then wakes one waiter. Deleting takes back
 * both halves with the same id and pointer.
 */
#include "gpu/gnm/gnm_events.h"

#include "common/assert.h"
#include "common/singleton.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/platform.h"

namespace Libraries::GnmDriver {

using Kernel::EventFilter;

s32 sceGnmAddEqEvent(s64 eq, u64 id, void* udata) {
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return Kernel::ORBIS_KERNEL_ERROR_EBADF;
    }
    Kernel::EqueueEvent event;
    event.event = {
        id, static_cast<s16>(EventFilter::GraphicsCore), Kernel::EventFlags::Add, 0, id, udata};
    queue->AddEvent(event);
    // The handler finds the queue by handle at each signal: a queue deleted meanwhile is simply
    // not there any more.
    Common::Singleton<Platform::IrqController>::Instance()->Register(
        static_cast<Platform::InterruptId>(id),
        [eq, id](Platform::InterruptId irq) {
            ASSERT_MSG(static_cast<u64>(irq) == id, "An unexpected IRQ occured");
            // Ids 0 to 6 and GfxEop trigger events. For other ids the handler stays registered but
            // returns without touching the queue.
            const bool acted_on = id <= 6 || irq == Platform::InterruptId::GfxEop;
            if (!acted_on) {
                return;
            }
            const auto target = Kernel::GetEqueue(eq);
            if (!target) {
                return;
            }
            {
                std::scoped_lock lock{target->m_mutex};
                for (auto& e : target->m_events) {
                    if (e.IsSame(id, EventFilter::GraphicsCore)) {
                        e.is_triggered = true;
                        // sceGnmGetEqEventType returns this field cut to 32 bits, so the id has to
                        // be stored here.
                        e.event.data = id;
                    }
                }
            }
            target->m_cond.notify_one();
        },
        queue.get());
    return 0;
}

s32 sceGnmDeleteEqEvent(s64 eq, u64 id) {
    const auto queue = Kernel::GetEqueue(eq);
    if (!queue) {
        return Kernel::ORBIS_KERNEL_ERROR_EBADF;
    }
    queue->RemoveEvent(id, EventFilter::GraphicsCore);
    Common::Singleton<Platform::IrqController>::Instance()->Unregister(
        static_cast<Platform::InterruptId>(id), queue.get());
    return 0;
}

u32 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev) {
    return static_cast<u32>(ev->data);
}

} // namespace Libraries::GnmDriver
