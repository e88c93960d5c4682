#pragma once

#include "common/assert.h"

// Fatal assertions throw on a thread that asks for it, which lets a test observe them without
// ending the test process.
struct ThrowOnFatal {
    ThrowOnFatal() {
        kel::assert_throws = true;
    }
    ~ThrowOnFatal() {
        kel::assert_throws = false;
    }
};
