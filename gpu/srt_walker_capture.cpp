/*
 * Runs a shader's capture walker and records the guest memory it loads, so that the flat buffer
 * can be proven to match that memory. The walker calls ReadCapturedSrt, which finds the session of
 * its thread and copies each range between two equal version readings. CaptureSrtSnapshot then
 * ties the result to an unchanged global epoch or, failing that, runs the walker again under write
 * watches until a pass lies wholly inside them. A result counts as proven only while its proof
 * says Complete, and RevalidateSrtSnapshot can test it again later.
 */
#include <array>
#include <cstring>
#include <exception>

#include "gpu/srt_walker_capture.h"

namespace kel::g4 {
namespace {

constexpr size_t UserDataWords = 16;
constexpr u32 MinFlatWords = 16;
constexpr u32 MaxFlatWords = 65536;
constexpr size_t MaxReads = 65536;
constexpr u64 MaxExtraBytes = 128 * 1024;
constexpr u32 CaptureSchema = 1;
constexpr int WatchAttempts = 4;

struct CaptureSession {
    SrtMemoryProvider& provider;
    SrtCaptureResult& result;
    bool failed{};
};

// ReadCapturedSrt gets no context argument, so the running session is found through this pointer.
// Being non-null also marks a capture in progress, which makes Refused turn down a nested one on
// the same thread.
thread_local CaptureSession* active_capture = nullptr;

bool Wraps(u64 address, u64 size) {
    return address + size < address;
}

// Steps 2 to 7 of a captured read; false fails the session.
bool CaptureRead(CaptureSession& session, u64 address, u32 size, u64* value) {
    if (session.failed || address == 0 || size == 0 || Wraps(address, size) ||
        session.result.reads.size() >= MaxReads) {
        return false;
    }
    SrtMemoryVersion first;
    if (!session.provider.Version(address, size, first) || first.mapping_generation == 0) {
        return false;
    }
    std::vector<u8> bytes(size, 0);
    if (!session.provider.CopySparse(address, bytes)) {
        return false;
    }
    SrtMemoryVersion second;
    if (!session.provider.Version(address, size, second) || !(second == first)) {
        // The memory changed while it was read.
        return false;
    }
    if (value != nullptr) {
        *value = 0;
        // The value is zeroed first and at most eight bytes are copied, so a 4-byte load comes out
        // zero-extended on a little-endian host. Larger extra reads pass null and are only
        // recorded.
        std::memcpy(value, bytes.data(), std::min<size_t>(size, sizeof(u64)));
    }
    // Both lists grow together: entry i of one belongs to entry i of the other, and revalidation
    // refuses lists of different length.
    session.result.reads.push_back({address, first.mapping_generation, std::move(bytes)});
    session.result.read_versions.push_back(std::move(first));
    return true;
}

void ClearProof(SrtCaptureResult& result) {
    result.proof = {};
}

void SetCompleteProof(SrtCaptureResult& result) {
    result.proof = {SrtCoverage::Complete, true, true, true, false};
}

// Clears the thread's session however the pass ends.
class SessionScope {
public:
    explicit SessionScope(CaptureSession& session) {
        active_capture = &session;
    }
    ~SessionScope() {
        active_capture = nullptr;
    }
    SessionScope(const SessionScope&) = delete;
    SessionScope& operator=(const SessionScope&) = delete;
};

SrtCaptureResult RunPass(const Shader::PersistentSrtInfo& srt,
                         const std::array<u32, UserDataWords>& user_data,
                         SrtMemoryProvider& provider, std::span<const SrtExtraRead> extra_reads,
                         bool& ok) {
    SrtCaptureResult result;
    result.flattened.assign(srt.flattened_bufsize_dw, 0);
    // The flat buffer starts with the user data words, and the walker fills in what it loads
    // afterwards. Refused has already ensured room for all 16.
    std::copy_n(user_data.begin(), std::min<size_t>(UserDataWords, result.flattened.size()),
                result.flattened.begin());
    CaptureSession session{provider, result};
    {
        const SessionScope scope{session};
        try {
            if (srt.capture_walker_func) {
                srt.capture_walker_func(user_data.data(), result.flattened.data());
            }
            for (const SrtExtraRead& extra : extra_reads) {
                if (!CaptureRead(session, extra.guest_address, extra.size, nullptr)) {
                    session.failed = true;
                    break;
                }
            }
        } catch (...) {
            // An exception from the walker or the provider fails the pass instead of leaving the
            // capture.
            session.failed = true;
        }
    }
    // A failed pass still returns what it had gathered, so callers have to look at the proof and
    // not at whether the buffers are empty.
    ok = !session.failed;
    if (!ok) {
        ClearProof(result);
    }
    return result;
}

bool Refused(const Shader::PersistentSrtInfo& srt, std::span<const u32> user_data,
             std::span<const SrtExtraRead> extra_reads) {
    if (active_capture != nullptr || user_data.size() > UserDataWords ||
        srt.flattened_bufsize_dw < MinFlatWords || srt.flattened_bufsize_dw > MaxFlatWords) {
        return true;
    }
    // A shader whose normal walker reads memory needs a capture walker of the expected schema;
    // without one its loads would go unrecorded. A shader with no walker at all passes.
    if (srt.walker_func &&
        (!srt.capture_walker_func || srt.capture_walker_func_size == 0 ||
         srt.capture_schema != CaptureSchema || srt.capture_relocations.empty())) {
        return true;
    }
    u64 total = 0;
    for (const SrtExtraRead& extra : extra_reads) {
        if (extra.guest_address == 0 || extra.size == 0 ||
            Wraps(extra.guest_address, extra.size)) {
            return true;
        }
        total += extra.size;
        if (total > MaxExtraBytes) {
            return true;
        }
    }
    return false;
}

bool LeaseCoversPass(const SrtReadWatchLease& lease, const SrtCaptureResult& pass) {
    return lease.Covers(pass.reads);
}

void Append(std::vector<SrtReadSnapshot>& watch, const SrtCaptureResult& pass) {
    watch.insert(watch.end(), pass.reads.begin(), pass.reads.end());
}

} // Anonymous namespace

SrtCaptureResult CaptureSrtSnapshot(const Shader::PersistentSrtInfo& srt,
                                    std::span<const u32> user_data, SrtMemoryProvider& provider,
                                    std::span<const SrtExtraRead> extra_reads) {
    if (Refused(srt, user_data, extra_reads)) {
        return {};
    }
    // Absent user data words read as zero, and the walker gets a full array of 16 whatever the
    // caller supplied.
    std::array<u32, UserDataWords> ud{};
    std::copy(user_data.begin(), user_data.end(), ud.begin());
    const std::optional<u64> epoch = provider.GlobalEpoch();

    bool ok = false;
    SrtCaptureResult first = RunPass(srt, ud, provider, extra_reads, ok);
    if (!ok) {
        return first;
    }
    // With no walker and no extra reads the result depends on user data alone, so it needs neither
    // an epoch nor a lease.
    if (!srt.capture_walker_func && extra_reads.empty()) {
        first.proof = {SrtCoverage::Complete, true, true, true, true};
        return first;
    }

    const std::optional<u64> epoch_now = provider.GlobalEpoch();
    // An equal, non-zero epoch before and after the pass means one memory state for all its reads.
    if (epoch && epoch_now && *epoch != 0 && *epoch == *epoch_now) {
        first.capture_epoch = *epoch;
        // The proof has to be set before the check, since revalidation refuses anything not marked
        // Complete; it is taken back if the check fails.
        SetCompleteProof(first);
        if (RevalidateSrtSnapshot(first, provider)) {
            return first;
        }
        first.capture_epoch = 0;
        ClearProof(first);
    }

    // The first pass now serves only to tell which ranges to watch. Its data was read before the
    // watches existed, so a later pass supplies the result.
    std::vector<SrtReadSnapshot> watch = first.reads;
    std::shared_ptr<SrtReadWatchLease> lease = provider.ArmWatchSet(watch);
    if (!lease) {
        return first;
    }
    for (int attempt = 0; attempt < WatchAttempts; ++attempt) {
        SrtCaptureResult pass = RunPass(srt, ud, provider, extra_reads, ok);
        if (!ok) {
            return pass;
        }
        if (lease->Valid() && LeaseCoversPass(*lease, pass)) {
            pass.watch_lease = lease;
            SetCompleteProof(pass);
            if (RevalidateSrtSnapshot(pass, provider)) {
                return pass;
            }
            ClearProof(pass);
            pass.watch_lease.reset();
            // Another attempt follows only if the lease broke; with it intact, the pass is
            // returned without a proof.
            if (lease->Valid()) {
                return pass;
            }
        }
        // The lease broke, or the pass read ranges outside it: watch those too.
        Append(watch, pass);
        lease = provider.ArmWatchSet(watch);
        if (!lease) {
            return pass;
        }
    }
    ClearProof(first);
    return first;
}

bool RevalidateSrtSnapshot(const SrtCaptureResult& result, SrtMemoryProvider& provider) {
    try {
        if (result.proof.coverage != SrtCoverage::Complete ||
            result.reads.size() != result.read_versions.size()) {
            return false;
        }
        if (result.proof.no_guest_reads && result.reads.empty()) {
            return true;
        }
        // The anchor is the epoch or the lease, tested before and after the loop so that it spans
        // the whole comparison.
        const auto anchored = [&] {
            if (result.capture_epoch != 0) {
                const std::optional<u64> epoch = provider.GlobalEpoch();
                return epoch && *epoch == result.capture_epoch;
            }
            return result.watch_lease && result.watch_lease->Valid();
        };
        if (!anchored()) {
            return false;
        }
        if (result.capture_epoch == 0 && !result.watch_lease->Covers(result.reads)) {
            return false;
        }
        for (size_t i = 0; i < result.reads.size(); ++i) {
            const SrtReadSnapshot& read = result.reads[i];
            const SrtMemoryVersion& stored = result.read_versions[i];
            SrtMemoryVersion version;
            if (!provider.Version(read.guest_address, read.bytes.size(), version) ||
                !(version == stored)) {
                return false;
            }
            std::vector<u8> bytes(read.bytes.size(), 0);
            // Bytes are compared as well because equal versions need not rule out a write: a
            // provider may count mapping changes only.
            if (!provider.CopySparse(read.guest_address, bytes) || bytes != read.bytes) {
                return false;
            }
            if (!provider.Version(read.guest_address, read.bytes.size(), version) ||
                !(version == stored)) {
                return false;
            }
        }
        return anchored();
    } catch (...) {
        return false;
    }
}

} // namespace kel::g4

u64 ReadCapturedSrt(u64 address, u32 size) noexcept {
    kel::g4::CaptureSession* const session = kel::g4::active_capture;
    if (session == nullptr || (size != 4 && size != 8)) {
        return 0;
    }
    try {
        u64 value = 0;
        if (!kel::g4::CaptureRead(*session, address, size, &value)) {
            // The walker cannot be stopped from here, so the failure is remembered: its further
            // loads return zero and RunPass discards the pass at the end.
            session->failed = true;
            return 0;
        }
        return value;
    } catch (...) {
        session->failed = true;
        return 0;
    }
}
