#pragma once

#include <cstdint>

#include "common/types.h"

namespace Vulkan {
class Instance;
}

// The entry points the command processor, the GNM driver's submission, the texture cache and the
// device layer call around native render passes. Nothing is ever recorded natively here: every
// entry gives its fixed answer, and the setting decides only whether the callers make the calls
// and whether the game's code is patched at start-up.
namespace kel::native_passes {

// Whether the runtime's stored value of native_passes turns the engine on.
bool SettingOn(const char* value);
// The setting, read once for the whole process.
bool Enabled();

// A natively recorded stretch of a command buffer; none is ever made, so callers only see null.
struct Segment;

// The first packet address of the calling thread's next recorded job; all ones means no job.
// Read before every packet, so it has the static model: no __tls_get_addr call in the GPU library.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local uintptr_t next_job_boundary =
    ~uintptr_t{0};

// Whether submissions must be handed over in native mode; reads the setting and answers false.
bool SubmitMode();
// Called for every submission before its command buffers reach the command processor.
void BeforeSubmit(u32 count, const u32* const* dcbs, const u32* sizes_in_bytes);
// Called at the start of every graphics command buffer while the engine is on.
void PublishSpanStart(const u32* span, const u32* reg_array);
void WaitRecorded(const u32* dcb);
// Called before each packet of a command buffer that began while the engine was on; a packet is
// always below the thread's job boundary, so it returns at once.
inline void WaitRecordedAt(const u32* packet) {
    if (reinterpret_cast<uintptr_t>(packet) >= next_job_boundary) [[unlikely]] {
        WaitRecorded(packet);
    }
}
// The recorded segment starting at a draw or dispatch packet; always null.
const Segment* Claim(const u32* packet);
// A ticket that deferred image destruction carries, and the wait for it; there is never anything
// to wait for.
u64 RecordingTicket();
void WaitRecordingBefore(u64 ticket);

} // namespace kel::native_passes

namespace kel::native_geometry {

// Told when a device is created (with whether drawIndirectFirstInstance is on) and when its
// instance goes; nothing reads what they are told.
void RegisterIndirectFirstInstanceFeature(const Vulkan::Instance& instance, bool enabled);
void UnregisterIndirectFirstInstanceFeature(const Vulkan::Instance& instance);

} // namespace kel::native_geometry
