#pragma once

// A scripted stand-in for the FidelityFX SDK behind the seam, for tests of the portable layer:
// each SDK call answers the result the test scripts, the effects' dispatches copy their input image
// into their output, and every call is counted.

#include <array>
#include <cstdint>

#include "fsr-vulkan/src/ffx_sdk_seam.h"

namespace ffx_test {

enum class Call {
    GetInterface,
    UpscalerCreate,
    UpscalerShared,
    UpscalerDispatch,
    UpscalerMemory,
    UpscalerDestroy,
    FlowCreate,
    FlowShared,
    FlowDispatch,
    FlowDestroy,
    InterpCreate,
    InterpShared,
    InterpPrepare,
    InterpDispatch,
    InterpDestroy,
    Count,
};

struct Script {
    bool present = true;
    size_t scratch_size = 4096;
    // What each call answers.
    std::array<ffx_sdk::FfxErrorCode, size_t(Call::Count)> result{};
    // Whether a failing context create has already created its back-end context.
    bool backend_before_failure = false;
    // Surface format of every shared resource the effects describe.
    ffx_sdk::FfxSurfaceFormat shared_format = ffx_sdk::FFX_SURFACE_FORMAT_R32_FLOAT;

    // Observations.
    std::array<int, size_t(Call::Count)> calls{};
    int live_backend_contexts = 0;
    ffx_sdk::FfxFsr3UpscalerContextDescription upscaler_create{};
    ffx_sdk::FfxFsr3UpscalerDispatchDescription upscaler_dispatch{};
    ffx_sdk::FfxFrameInterpolationContextDescription interp_create{};
    ffx_sdk::FfxOpticalflowDispatchDescription flow_dispatch{};
    ffx_sdk::FfxFrameInterpolationPrepareDescription interp_prepare{};
    ffx_sdk::FfxFrameInterpolationDispatchDescription interp_dispatch{};

    ffx_sdk::FfxErrorCode& Result(Call call) {
        return result[size_t(call)];
    }
    int Calls(Call call) const {
        return calls[size_t(call)];
    }
};

// The process's script; reset at the start of each test.
Script& GetScript();
void ResetScript();

} // namespace ffx_test
