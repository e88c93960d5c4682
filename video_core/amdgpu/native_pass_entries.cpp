/*
 * Answers the entry points with constants or empty bodies; the only state is the setting, read on
 * the first call of Enabled, which SubmitMode and BeforeSubmit also trigger.
 */
#include "video_core/amdgpu/native_pass_entries.h"

#include "common/host_setting.h"

namespace kel::native_passes {

bool SettingOn(const char* value) {
    // Only the first character counts: "1" and "10" turn it on, null, "" and "0" do not.
    return value != nullptr && value[0] == '1';
}

bool Enabled() {
    static const bool enabled = SettingOn(kel::Setting("native_passes"));
    return enabled;
}

bool SubmitMode() {
    Enabled();
    return false;
}

void BeforeSubmit(u32, const u32* const*, const u32*) {
    Enabled();
}

void PublishSpanStart(const u32*, const u32*) {}

void WaitRecorded(const u32*) {
    SubmitMode();
}

const Segment* Claim(const u32*) {
    return nullptr;
}

u64 RecordingTicket() {
    return 0;
}

void WaitRecordingBefore(u64) {}

} // namespace kel::native_passes

namespace kel::native_geometry {

void RegisterIndirectFirstInstanceFeature(const Vulkan::Instance&, bool) {}

void UnregisterIndirectFirstInstanceFeature(const Vulkan::Instance&) {}

} // namespace kel::native_geometry
