/*
 * Serves captures from the test process's own memory and hands out leases whose validity hangs on
 * a single counter. Versions carry the current generation and a lease keeps the one it was armed
 * at, so raising the counter makes both out of date at once. The counts of version and arm calls
 * let a test see how the capture code drove the provider.
 */
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "gpu/srt_walker_capture.h"

namespace kel::g4 {

// Guest memory is host memory here. Every version carries `generation`, which a test advances
// to stand for a write; leases stay valid while it does not move.
class HostProvider : public SrtMemoryProvider {
public:
    std::optional<u64> GlobalEpoch() const override {
        return epoch;
    }
    // The hook runs before the version is filled in, so a generation raised during call 2 already
    // shows in what call 2 returns. An empty range is reported as a failure.
    bool Version(u64 address, u64 size, SrtMemoryVersion& version) override {
        ++versions;
        if (on_version) {
            on_version(versions);
        }
        version = {generation, 1, address, {}};
        return size != 0;
    }
    bool CopySparse(u64 address, std::span<u8> destination) override {
        std::memcpy(destination.data(), reinterpret_cast<const void*>(address),
                    destination.size());
        return true;
    }
    std::shared_ptr<SrtReadWatchLease> ArmWatchSet(std::span<const SrtReadSnapshot> reads) override;

    std::optional<u64> epoch;
    u64 generation{1};
    int versions{};
    int arms{};
    std::function<void(int)> on_version;
};

class Lease : public SrtReadWatchLease {
public:
    Lease(const HostProvider& provider_, std::span<const SrtReadSnapshot> reads)
        : provider{provider_}, generation{provider_.generation} {
        for (const SrtReadSnapshot& read : reads) {
            ranges.emplace_back(read.guest_address, read.guest_address + read.bytes.size());
        }
    }
    // Each read has to fit whole inside one armed range: with [0, 4) and [4, 8) armed, a read of
    // [2, 6) is not covered.
    bool Covers(std::span<const SrtReadSnapshot> reads) const override {
        for (const SrtReadSnapshot& read : reads) {
            bool inside = false;
            for (const auto& [begin, end] : ranges) {
                inside |= read.guest_address >= begin &&
                          read.guest_address + read.bytes.size() <= end;
            }
            if (!inside) {
                return false;
            }
        }
        return Valid();
    }
    bool Valid() const override {
        return provider.generation == generation;
    }
    bool PublishIfValid(const std::function<bool()>& publish) const override {
        return Valid() && publish();
    }

private:
    // Held by reference, so the provider has to outlive its leases.
    const HostProvider& provider;
    u64 generation;
    std::vector<std::pair<u64, u64>> ranges;
};

inline std::shared_ptr<SrtReadWatchLease> HostProvider::ArmWatchSet(
    std::span<const SrtReadSnapshot> reads) {
    ++arms;
    return reads.empty() ? nullptr : std::make_shared<Lease>(*this, reads);
}

} // namespace kel::g4
