/*
 * Starts a detached thread that sleeps with an empty signal mask, then blocks a fixed set of
 * signals in the caller.
 */
#include "signal_thread.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace {

sigset_t asynchronous_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD,
                             SIGWINCH}) {
        sigaddset(&set, signal);
    }
    return set;
}

// Waits with nothing blocked; each signal's handler runs here and the wait begins again.
void* take_signals(void*) {
    sigset_t none;
    sigemptyset(&none);
    for (;;) {
        // sigsuspend returns once a handler has run, hence the loop.
        sigsuspend(&none);
    }
}

} // namespace

void signal_thread_start() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, take_signals, nullptr);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        return;
    }
    // Blocking follows creation because a new thread inherits its creator's mask; the waiting
    // thread thus starts without this block.
    const sigset_t blocked = asynchronous_signals();
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}
