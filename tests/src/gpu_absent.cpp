// The GPU start of kel-probe-without-gpu: no library is loaded, so the forwarders keep their
// neutral answers and version-2 guests run with "--entry" without a device or a window.
#include "gpu.h"

int gpu_start(uint32_t, uint64_t) {
    return 0;
}
