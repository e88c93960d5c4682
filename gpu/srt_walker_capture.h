#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/srt_info.h"

// Generated capture walkers call this for every guest load: the value read (size 4 or 8 bytes,
// little-endian, zero-extended), recorded into the capture running on this thread. Zero outside
// a capture, for other sizes and once the capture has failed. Never throws.
extern "C" __attribute__((visibility("default"))) u64 ReadCapturedSrt(u64 address,
                                                                      u32 size) noexcept;

namespace kel::g4 {

struct SrtReadSnapshot {
    u64 guest_address{};
    u64 memory_generation{};
    std::vector<u8> bytes;
};

struct SrtMemoryVersion {
    u64 mapping_generation{};
    u64 native_mapping_epoch{};
    u64 physical_start{};
    std::vector<u64> cpu_versions;

    bool operator==(const SrtMemoryVersion&) const = default;
};

enum class SrtCoverage : u8 {
    Unknown = 0,
    Complete = 1,
};

struct SrtSnapshotProof {
    SrtCoverage coverage{SrtCoverage::Unknown};
    bool flattened_from_owned_reads{};
    bool no_late_guest_reads{};
    bool generations_stable{};
    bool no_guest_reads{};
};

// Write watches over the guest pages a capture read; while valid, none of them was written.
class SrtReadWatchLease {
public:
    virtual ~SrtReadWatchLease() = default;
    virtual bool Covers(std::span<const SrtReadSnapshot> reads) const = 0;
    virtual bool Valid() const = 0;
    // Runs `publish` only while the watches still hold, with no mapping change or watched write
    // able to complete meanwhile; true only when it ran and returned true.
    virtual bool PublishIfValid(const std::function<bool()>& publish) const = 0;
};

// How a capture reads guest memory.
class SrtMemoryProvider {
public:
    virtual ~SrtMemoryProvider() = default;
    virtual std::optional<u64> GlobalEpoch() const {
        return std::nullopt;
    }
    virtual std::shared_ptr<SrtReadWatchLease> ArmWatchSet(
        std::span<const SrtReadSnapshot> reads) = 0;
    virtual bool Version(u64 address, u64 size, SrtMemoryVersion& version) = 0;
    virtual bool CopySparse(u64 address, std::span<u8> destination) = 0;
};

struct SrtCaptureResult {
    std::vector<u32> flattened;
    std::vector<SrtReadSnapshot> reads;
    std::vector<SrtMemoryVersion> read_versions;
    u64 capture_epoch{};
    std::shared_ptr<SrtReadWatchLease> watch_lease;
    SrtSnapshotProof proof;
};

struct SrtExtraRead {
    u64 guest_address{};
    u32 size{};
};

// Runs the shader's capture walker over `user_data` and captures what it reads, with a proof
// that the flat buffer still matches guest memory. An empty result when refused.
SrtCaptureResult CaptureSrtSnapshot(const Shader::PersistentSrtInfo& srt,
                                    std::span<const u32> user_data, SrtMemoryProvider& provider,
                                    std::span<const SrtExtraRead> extra_reads);

// Whether a snapshot still matches guest memory now.
bool RevalidateSrtSnapshot(const SrtCaptureResult& result, SrtMemoryProvider& provider);

} // namespace kel::g4
