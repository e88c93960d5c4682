// Creation of the video-out driver and publication of its functions.
#include <cerrno>
#include <cstdlib>

#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "gpu/served_libraries.h"
#include "gpu/settings_access.h"

namespace Libraries::VideoOut {

namespace {

// The setting fps_limit as a base-10 number; missing, unreadable or negative means no limit.
u32 FrameLimitSetting() {
    const char* text = kel::Setting("fps_limit");
    if (text == nullptr) {
        return 0;
    }
    char* end = nullptr;
    // strtol sets errno on failure but does not clear it on success, so an old error would make a
    // good number look unreadable.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // No digits at all leave `end` at the start of the text. Thus "60" gives 60, "abc" and "-5"
    // give 0, and "60fps" gives 60, because text after the number is ignored. The upper bound
    // keeps the cast below from cutting off high bits where long has 64 bits.
    if (end == text || errno != 0 || value < 0 || value > 0xFFFFFFFFL) {
        return 0;
    }
    return static_cast<u32>(value);
}

} // namespace

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Set before the driver is built, so the time source is already there for it. The host's
    // function is looked up on each call, not stored, and the time is 0 while there is none.
    SetProcessTimeSource([]() -> u64 {
        const auto process_time_us = Core::Host().process_time_us;
        return process_time_us != nullptr ? process_time_us() : 0;
    });
    // Destroys an earlier driver first. The assignment alone would build the new one while the old
    // one still existed.
    driver.reset();
    driver = std::make_unique<VideoOutDriver>(1920, 1080, FrameLimitSetting());
    struct Row {
        const char* nid;
        u64 function;
    };
    // Takes a function of whatever signature and gives its address as the integer a row stores.
    const auto f = [](auto* function) { return reinterpret_cast<u64>(function); };
    // Three functions appear under two identifiers each: sceVideoOutGetResolutionStatus,
    // sceVideoOutAddVblankEvent and sceVideoOutGetVblankStatus. A change to one of them affects
    // both entries.
    const Row rows[] = {
        {"SbU3dwp80lQ", f(&sceVideoOutGetFlipStatus)},
        {"U46NwOiJpys", f(&sceVideoOutSubmitFlip)},
        {"w3BY+tAEiQY", f(&sceVideoOutRegisterBuffers)},
        {"HXzjK9yI30k", f(&sceVideoOutAddFlipEvent)},
        {"Xru92wHJRmg", f(&sceVideoOutAddVblankEvent)},
        {"CBiu4mCE1DA", f(&sceVideoOutSetFlipRate)},
        {"i6-sR91Wt-4", f(&sceVideoOutSetBufferAttribute)},
        {"6kPnj51T62Y", f(&sceVideoOutGetResolutionStatus)},
        {"8XGijEoThE0", f(&sceVideoOutGetResolutionStatus)},
        {"Ek+VR4lcJQI", f(&sceVideoOutAddVblankEvent)},
        {"Up36PTk687E", f(&sceVideoOutOpen)},
        {"zgXifHT9ErY", f(&sceVideoOutIsFlipPending)},
        {"N5KDtkIjjJ4", f(&sceVideoOutUnregisterBuffers)},
        {"OcQybQejHEY", f(&sceVideoOutGetBufferLabelAddress)},
        {"IOdgHlCGU-k", f(&sceVideoOutSubmitChangeBufferAttribute)},
        {"uquVH4-Du78", f(&sceVideoOutClose)},
        {"1FZBKy8HeNU", f(&sceVideoOutGetVblankStatus)},
        {"d1AjT2uZJn0", f(&sceVideoOutGetVblankStatus)},
        {"kGVLc3htQE8", f(&sceVideoOutGetDeviceCapabilityInfo)},
        {"j6RaAUlaLv0", f(&sceVideoOutWaitVblank)},
        {"U2JJtSqNKZI", f(&sceVideoOutGetEventId)},
        {"rWUTcKdkUzQ", f(&sceVideoOutGetEventData)},
        {"Mt4QHHkxkOc", f(&sceVideoOutGetEventCount)},
        {"DYhhWbJSeRg", f(&sceVideoOutColorSettingsSetGamma)},
        {"pv9CI5VC+R0", f(&sceVideoOutAdjustColor)},
        {"-Ozn0F1AFRg", f(&sceVideoOutDeleteFlipEvent)},
        {"oNOQn3knW6s", f(&sceVideoOutDeleteVblankEvent)},
        {"pjkDsgxli6c", f(&sceVideoOutModeSetAny_)},
        {"N1bEoJ4SRw4", f(&sceVideoOutConfigureOutputMode_)},
        {"MTxxrOCeSig", f(&sceVideoOutSetWindowModeMargins)},
    };
    for (const Row& row : rows) {
        sym->AddSymbol(row.nid, "libSceVideoOut", "libSceVideoOut",
                       Core::Loader::SymbolType::Function, row.function);
    }
}

} // namespace Libraries::VideoOut
