#pragma once

// The smallest structSize each record of the portable layer accepts: its declared size.
#include <cstdint>

namespace ffx_portable {
inline constexpr uint32_t kImageSize = 48;
inline constexpr uint32_t kDeviceInfoSize = 104;
inline constexpr uint32_t kCapabilitiesSize = 96;
inline constexpr uint32_t kMemoryUsageSize = 24;
inline constexpr uint32_t kUpscaleCreateSize = 24;
inline constexpr uint32_t kUpscaleDispatchSize = 432;
inline constexpr uint32_t kFgCreateSize = 32;
inline constexpr uint32_t kFgPrepareSize = 232;
inline constexpr uint32_t kFgDispatchSize = 280;
} // namespace ffx_portable
