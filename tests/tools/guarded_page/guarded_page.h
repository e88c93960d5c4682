// A page whose first write faults once guarded, with the fault served the way the GPU side serves a write to
// a page it guards: the faulting thread hands work to another thread and waits for it before the
// write may go on. The work is a call that takes a service's lock, as the command processor's
// interrupt and flip handlers do; a service that writes the page while it holds that lock would
// never see its write finish.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <thread>

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace KelTest {

class GuardedPage {
public:
    // How long the fault waits for the work; far beyond what the work takes unless it is stuck.
    static constexpr int64_t WaitNs = 10'000'000'000;

    // `work` runs on a thread of its own once the guarded page first faults.
    explicit GuardedPage(std::function<void()> work) : work_{std::move(work)} {
        page_ = mmap(nullptr, Size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        helper_ = std::thread{[this] {
            while (!requested_.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            if (!abandon_.load(std::memory_order_acquire)) {
                work_();
            }
            done_.store(true, std::memory_order_release);
        }};
        current_ = this;
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous_);
    }

    // From now on the first write faults.
    void Guard() {
        mprotect(page_, Size(), PROT_READ);
    }

    ~GuardedPage() {
        abandon_.store(true, std::memory_order_release);
        requested_.store(true, std::memory_order_release);
        helper_.join();
        sigaction(SIGSEGV, &previous_, nullptr);
        current_ = nullptr;
        munmap(page_, Size());
    }

    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    template <typename T>
    T* At(size_t offset) const {
        return reinterpret_cast<T*>(static_cast<char*>(page_) + offset);
    }
    bool Faulted() const {
        return faulted_.load(std::memory_order_acquire);
    }
    // Whether the work finished while the fault waited for it.
    bool ServedInTime() const {
        return served_.load(std::memory_order_acquire);
    }

private:
    static size_t Size() {
        return static_cast<size_t>(sysconf(_SC_PAGESIZE));
    }
    static int64_t NowNs() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    }

    // Only signal-safe calls: atomics, the clock, sched_yield and mprotect.
    static void OnFault(int signal, siginfo_t* info, void* context) {
        GuardedPage* const self = current_;
        const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        const auto start = self != nullptr ? reinterpret_cast<uintptr_t>(self->page_) : 0;
        if (self == nullptr || address < start || address - start >= Size()) {
            // Not ours: the previous handler takes it.
            if (self != nullptr && (self->previous_.sa_flags & SA_SIGINFO) &&
                self->previous_.sa_sigaction != nullptr) {
                self->previous_.sa_sigaction(signal, info, context);
                return;
            }
            std::signal(SIGSEGV, SIG_DFL);
            return;
        }
        self->faulted_.store(true, std::memory_order_release);
        self->requested_.store(true, std::memory_order_release);
        const int64_t deadline = NowNs() + WaitNs;
        while (!self->done_.load(std::memory_order_acquire) && NowNs() < deadline) {
            sched_yield();
        }
        self->served_.store(self->done_.load(std::memory_order_acquire),
                            std::memory_order_release);
        mprotect(self->page_, Size(), PROT_READ | PROT_WRITE);
    }

    static inline GuardedPage* current_ = nullptr;

    std::function<void()> work_;
    void* page_{};
    std::thread helper_;
    struct sigaction previous_ {};
    std::atomic<bool> requested_{false};
    std::atomic<bool> abandon_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> faulted_{false};
    std::atomic<bool> served_{false};
};

} // namespace KelTest
