#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <type_traits>

#include "common/types.h"

namespace Core {

namespace detail {
struct FaultStateKind {
    void* (*locate)() = nullptr;
    void (*swap)(void* other) = nullptr;
    std::atomic<bool> ready{false};
};
inline constexpr u32 MaxFaultStateKinds = 8;
inline constinit std::array<FaultStateKind, MaxFaultStateKinds> fault_state_kinds{};
inline constinit std::atomic<u32> fault_state_registered{0};
} // namespace detail

// Thread-local state that code on the guest fault path keeps per thread: write streaks, the
// command processor's identity, the last unclaimed fault. A fault is served on a thread other
// than the one that took it; that thread adopts the faulting thread's instances while it serves,
// so the state follows the faulting thread. The faulting thread waits meanwhile and touches none
// of it, and the hand-over orders every access.
//
// Each kind registers once, before any fault, a function that gives the calling thread's instance
// (its address only: the faulting thread calls it inside a signal handler, so the instance has the
// initial-exec model) and one that swaps the calling thread's instance with another.
class FaultThreadState {
public:
    using Locate = void* (*)();
    using Swap = void (*)(void* other);

    static constexpr u32 MaxKinds = detail::MaxFaultStateKinds;

    struct Snapshot {
        std::array<void*, MaxKinds> states{};
        u32 count = 0;
    };

    // False when MaxKinds are taken already.
    static bool Register(Locate locate, Swap swap) {
        const u32 index = registered.fetch_add(1, std::memory_order_relaxed);
        if (index >= MaxKinds) {
            return false;
        }
        kinds[index].locate = locate;
        kinds[index].swap = swap;
        kinds[index].ready.store(true, std::memory_order_release);
        return true;
    }

    // The calling thread's instances. Safe inside a signal handler: it reads and calls nothing
    // that allocates, waits or locks.
    static void Capture(Snapshot& snapshot) {
        snapshot.count = 0;
        const u32 count = std::min(registered.load(std::memory_order_acquire), MaxKinds);
        for (u32 i = 0; i < count; ++i) {
            const detail::FaultStateKind& kind = kinds[i];
            snapshot.states[i] =
                kind.ready.load(std::memory_order_acquire) ? kind.locate() : nullptr;
        }
        snapshot.count = count;
    }

    // While it lives, the calling thread works with the instances of `snapshot`; its own are
    // kept in their place and come back at the end, and the faulting thread's get what changed.
    class Adopt {
    public:
        explicit Adopt(Snapshot& snapshot_) : snapshot{snapshot_} {
            SwapAll();
        }
        ~Adopt() {
            SwapAll();
        }
        Adopt(const Adopt&) = delete;
        Adopt& operator=(const Adopt&) = delete;

    private:
        void SwapAll() {
            for (u32 i = 0; i < snapshot.count; ++i) {
                if (snapshot.states[i] != nullptr) {
                    kinds[i].swap(snapshot.states[i]);
                }
            }
        }
        Snapshot& snapshot;
    };

private:
    static constexpr auto& kinds = detail::fault_state_kinds;
    static constexpr auto& registered = detail::fault_state_registered;
};

// A run of write faults on consecutive pages, kept per faulting thread by the caches that read
// ahead of one.
struct FaultWriteStreak {
    u64 last_page = 0;
    u64 next_page = 0;
    u64 streak = 0;
};

} // namespace Core

// Registers the thread-local `variable` (declared with the initial-exec model) as fault-path
// state; `name` names the registration in its translation unit.
#define KEL_FAULT_THREAD_STATE(name, variable)                                                    \
    [[maybe_unused]] static const bool kel_fault_thread_state_##name =                           \
        ::Core::FaultThreadState::Register(                                                       \
            []() -> void* { return &(variable); },                                                \
            [](void* other) {                                                                     \
                auto& mine = (variable);                                                          \
                auto& theirs = *static_cast<std::remove_reference_t<decltype(mine)>*>(other);     \
                auto kept = mine;                                                                 \
                mine = theirs;                                                                    \
                theirs = kept;                                                                    \
            })
