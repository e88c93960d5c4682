#pragma once

#include <optional>

#include "common/types.h"

namespace kel::g4 {

// The command-processor lane that owns a scheduler. Every queue of this system runs on the one
// command-processor thread, so every scheduler belongs to Graphics.
enum class CpLane : u8 {
    Graphics = 0,
    Asc = 1,
};

// While it lives, the calling thread records for `lane`; scopes nest and restore the lane they
// replaced. A thread that never opens one has no recording identity and is not checked.
class ScopedRecordingIdentity {
public:
    explicit ScopedRecordingIdentity(CpLane lane);
    ~ScopedRecordingIdentity();

    ScopedRecordingIdentity(const ScopedRecordingIdentity&) = delete;
    ScopedRecordingIdentity& operator=(const ScopedRecordingIdentity&) = delete;

private:
    std::optional<CpLane> previous;
};

// The calling thread's recording identity. Defined here rather than behind a call: every command
// recorded checks it, so it has the static model: a thread-pointer access in the GPU library, not
// a __tls_get_addr call.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local std::optional<CpLane>
    active_recording_lane;

// The lane of the calling thread's active recording identity, if it has one.
inline std::optional<CpLane> ActiveRecordingLane() {
    return active_recording_lane;
}

} // namespace kel::g4
