#pragma once

#include "common/types.h"
#include "gpu/srt_walker_capture.h"

namespace Core {
class MemoryManager;
}
namespace VideoCore {
class PageManager;
}

namespace kel::g4 {

// What the provider needs of the buffer cache: its mapping-change counter and whether guest
// memory is behind GPU-written data.
class SrtBufferCacheView {
public:
    virtual ~SrtBufferCacheView() = default;
    virtual u64 MappingGeneration() const = 0;
    virtual bool HasGpuData(VAddr address, u64 size) const = 0;
};

// Reads guest memory for SRT capture only where one contiguous host backing holds it and no
// GPU-written data aliases it, versions every read by the mapping counters, and arms page write
// watches that a later guest write breaks. Made on the stack by the code that prepares a
// dispatch; it keeps references only.
class TrackedSrtMemoryProvider final : public SrtMemoryProvider {
public:
    TrackedSrtMemoryProvider(Core::MemoryManager& memory_, VideoCore::PageManager& pages_,
                             SrtBufferCacheView& buffers_)
        : memory{memory_}, pages{pages_}, buffers{buffers_} {}

    std::shared_ptr<SrtReadWatchLease> ArmWatchSet(
        std::span<const SrtReadSnapshot> reads) override;
    bool Version(u64 address, u64 size, SrtMemoryVersion& version) override;
    bool CopySparse(u64 address, std::span<u8> destination) override;

private:
    Core::MemoryManager& memory;
    VideoCore::PageManager& pages;
    SrtBufferCacheView& buffers;
};

} // namespace kel::g4
