// The command processor's walk of a stream of 10,000 packets (5,000 WRITE_DATA and 5,000 draws,
// without a rasterizer, so the walk itself is what is timed), against the cost of the guest-address
// checks the walk makes for the stream: one check per WRITE_DATA, through the command processor's
// own check (its memo of the last mapping on, as the walk runs it, and off). The walk offers no
// way around its check, so the check's own cost is timed beside it on the same addresses and the
// walk's slowdown from it is reported as walk / (walk - checks). The sides run in alternating
// blocks, the checks while the command-processor thread is idle; the best block of each counts.
// Guest memory is the library's own record of announced ranges (a lock and a scan per lookup),
// the slower of the bridge's two lookups.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/mman.h>

#include "common/singleton.h"
#include "core/memory.h"
#include "core/platform.h"
#include "tools/pm4/pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"
#include "tests/tools/host_mappings/host_mappings.h"
#include "report.h"

namespace {

using Clock = std::chrono::steady_clock;
using Pm4Test::Pm4Builder;

constexpr u32 PacketPairs = 5000;
constexpr u32 StreamsPerBlock = 20;
constexpr u32 Blocks = 30;
constexpr u64 GuestSize = 4 << 20;
constexpr u64 StreamOffset = 1 << 20;

double Ns(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

[[gnu::noinline]] u64 CheckBlock(AmdGpu::Liverpool& cp, const std::vector<VAddr>& addresses) {
    u64 sink = 0;
    for (u32 s = 0; s < StreamsPerBlock; ++s) {
        for (const VAddr address : addresses) {
            sink += cp.GuestRange(AmdGpu::PM4ItOpcode::WriteData, address, sizeof(u32)) ? 1 : 0;
        }
    }
    return sink;
}

} // namespace

int main() {
    Common::Singleton<Platform::IrqController>::Instance();
    Common::Singleton<Core::MemoryManager>::Instance();
    void* guest_ptr = MAP_FAILED;
    for (u64 hint = u64{1} << 38; guest_ptr == MAP_FAILED && hint < (u64{1} << 39); hint += GuestSize) {
        guest_ptr = mmap(reinterpret_cast<void*>(hint), GuestSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    if (guest_ptr == MAP_FAILED) {
        std::fprintf(stderr, "no guest memory\n");
        return 1;
    }
    u8* const guest = static_cast<u8*>(guest_ptr);
    KelTest::HostMappings::Get().Record(reinterpret_cast<VAddr>(guest), GuestSize, guest);

    Pm4Builder b;
    std::vector<VAddr> addresses;
    for (u32 i = 0; i < PacketPairs; ++i) {
        u8* const target = guest + (i % 4096) * 16;
        b.WriteData(target, {i});
        b.DrawIndexAuto(3);
        addresses.push_back(reinterpret_cast<VAddr>(target));
    }
    std::memcpy(guest + StreamOffset, b.Span().data(), b.Span().size_bytes());
    const std::span<const u32> stream{reinterpret_cast<const u32*>(guest + StreamOffset),
                                      b.Span().size()};

    // Far larger than a thread's stack: one register file per queue.
    const auto cp_owner = std::make_unique<AmdGpu::Liverpool>();
    AmdGpu::Liverpool& cp = *cp_owner;
    u64 submitted = 0;
    const auto walk_block = [&] {
        const auto start = Clock::now();
        for (u32 s = 0; s < StreamsPerBlock; ++s) {
            cp.SubmitGfx(stream, {});
            ++submitted;
        }
        while (cp.submits_completed.load() != submitted) {
        }
        return Clock::now() - start;
    };

    walk_block(); // warm-up
    const double packets = double{StreamsPerBlock} * PacketPairs * 2;
    u64 sink = 0;
    for (const bool memo : {true, false}) {
        cp.guest_range_memo = memo;
        double best_walk = 1e300;
        double best_check = 1e300;
        for (u32 block = 0; block < Blocks; ++block) {
            best_walk = std::min(best_walk, Ns(walk_block()));
            const auto start = Clock::now();
            sink += CheckBlock(cp, addresses);
            best_check = std::min(best_check, Ns(Clock::now() - start));
        }
        std::printf("memo %s: walk %.1f ns per packet; checks %.2f ns per WRITE_DATA; "
                    "walk / walk without its checks: %.4f\n",
                    memo ? "on " : "off", best_walk / packets, 2 * best_check / packets,
                    best_walk / (best_walk - best_check));
        KelBench::ReportRow(memo ? "PM4 walk / walk without its checks (memo on)"
                                 : "PM4 walk / walk without its checks (memo off)",
                            best_walk / packets, (best_walk - best_check) / packets, "ns");
    }
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("load average: %.2f %.2f %.2f (sink %llu)\n", load[0], load[1], load[2],
                static_cast<unsigned long long>(sink % 7));
    return 0;
}
