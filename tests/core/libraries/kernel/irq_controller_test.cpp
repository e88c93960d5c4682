/*
 * Checks what each signal to an interrupt controller runs: one-time handlers are used up one per
 * signal in the order they were registered, persistent ones run on each signal until their owner
 * unregisters them. Ids out of range and a repeated owner for one id must fail an assertion. Each
 * test builds its own controller, so no handler carries over, and the handlers record their calls
 * in captured locals.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "core/platform.h"

namespace Platform {
namespace {

// Makes failed assertions throw while it lives, so EXPECT_THROW can see them. The flag is global
// and the destructor sets it to false, not to its former value, so two of these must not overlap.
struct ThrowingAsserts {
    ThrowingAsserts() {
        kel::assert_throws = true;
    }
    ~ThrowingAsserts() {
        kel::assert_throws = false;
    }
};

TEST(IrqController, OneTimeHandlersRunOnePerSignalInOrder) {
    IrqController irq;
    std::vector<int> order;
    irq.RegisterOnce(InterruptId::GfxFlip, [&](InterruptId id) {
        EXPECT_EQ(id, InterruptId::GfxFlip);
        order.push_back(1);
    });
    irq.RegisterOnce(InterruptId::GfxFlip, [&](InterruptId) { order.push_back(2); });
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(order, (std::vector<int>{1}));
    irq.Signal(InterruptId::GfxFlip);
    // This third signal finds both handlers used up: it adds nothing and is no error.
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(IrqController, PersistentHandlersRunUntilUnregistered) {
    IrqController irq;
    int a = 0;
    int b = 0;
    int owner_a = 0;
    int owner_b = 0;
    irq.Register(
        InterruptId::GfxEop, [&](InterruptId) { ++a; }, &owner_a);
    irq.Register(
        InterruptId::GfxEop, [&](InterruptId) { ++b; }, &owner_b);
    irq.Signal(InterruptId::GfxEop);
    irq.Signal(InterruptId::GfxEop);
    // The owner's address selects the handler to remove, so a stops at two calls while b reaches
    // three.
    irq.Unregister(InterruptId::GfxEop, &owner_a);
    irq.Unregister(InterruptId::GfxEop, &owner_a); // no handler left: nothing happens
    irq.Signal(InterruptId::GfxEop);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
    // Ids have their own handler lists.
    irq.Signal(InterruptId::GpuIdle);
    EXPECT_EQ(b, 3);
}

TEST(IrqController, IdRangeAndDuplicateOwnerAreFatal) {
    IrqController irq;
    ThrowingAsserts throwing;
    int owner = 0;
    // 64 is the last id accepted, even with no handler registered; 65 is the first refused.
    EXPECT_NO_THROW(irq.Signal(static_cast<InterruptId>(64)));
    EXPECT_THROW(irq.Signal(static_cast<InterruptId>(65)), std::runtime_error);
    EXPECT_THROW(irq.Register(
                     static_cast<InterruptId>(65), [](InterruptId) {}, &owner),
                 std::runtime_error);
    EXPECT_THROW(irq.Unregister(static_cast<InterruptId>(65), &owner), std::runtime_error);
    irq.Register(
        InterruptId::Compute3RelMem, [](InterruptId) {}, &owner);
    EXPECT_THROW(irq.Register(
                     InterruptId::Compute3RelMem, [](InterruptId) {}, &owner),
                 std::runtime_error);
    // The same owner may hold one handler per id.
    EXPECT_NO_THROW(irq.Register(
        InterruptId::Compute4RelMem, [](InterruptId) {}, &owner));
}

} // namespace
} // namespace Platform
