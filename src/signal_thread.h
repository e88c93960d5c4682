#pragma once

// Hands the asynchronous signals (interrupt, hang-up, termination and the like) to a host thread
// of their own and blocks them in the calling thread, so that every thread it starts later (the
// GPU library's and the game's) inherits the block. Guest code runs long stretches without a
// call into the C library, and a sanitizer's run-time holds a signal back until the thread it
// reached makes one; the handlers (SDL turns SIGTERM into a quit request) run on the host thread
// at once instead. When that thread cannot be started, nothing is blocked.
void signal_thread_start();
