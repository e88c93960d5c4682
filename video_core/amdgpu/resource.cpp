/*
 * Implements the non-returning failure path behind the sampler's anisotropy lookup.
 */
#include "video_core/amdgpu/resource.h"

#include "common/assert.h"

namespace AmdGpu {

void UnreachableAniso(u32) {
    UNREACHABLE();
}

} // namespace AmdGpu
