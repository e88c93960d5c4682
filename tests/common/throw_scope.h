#pragma once

#include "common/assert.h"

namespace KelTest {

// Makes failed assertions on this thread throw instead of aborting, so a test can check that a
// failure was reported and carry on; the previous setting comes back when the scope ends.
struct ThrowScope {
    bool previous = kel::assert_throws;
    ThrowScope() {
        kel::assert_throws = true;
    }
    ~ThrowScope() {
        kel::assert_throws = previous;
    }
};

} // namespace KelTest
