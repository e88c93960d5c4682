#pragma once
// Version-2 guest programs that exercise the runtime's services, run by kel-probe (without the GPU
// library) with "--entry" in a scratch folder that is also their user data folder.
// A guest reports by calling the import kel_test_report, which nothing serves: the run ends with the
// unsupported-import report, whose "rdi" is the guest's mask of failed checks and "rsi" a detail.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "probe_runner.h"

// Common guest prelude: integer types, the report import, CHECK(bit, condition) collecting failures
// in `failures`, and small freestanding helpers (same, copy, length).
extern const char guest_prelude[];

struct GuestRun {
    ProbeResult result;
    std::string symbol;
    std::uint64_t failures = ~0ull;
    std::uint64_t detail = ~0ull;
    bool reported = false;
};

// Builds `body` behind the prelude, saves it as dir/boot.bin (with a good content profile unless
// one is there) and runs it in `dir`. `identities` gives the import identity of symbols that are
// not libkernel's.
using Identities = std::map<std::string, std::string>;
GuestRun run_service_guest(const ScratchDir& dir, const std::string& body, const Identities& identities = {},
                           const std::vector<std::string>& environment = {});

// Builds `body` behind the prelude and saves it as dir/boot.bin beside a good content profile (unless
// one is there), ready to run.
void save_guest_image(const ScratchDir& dir, const std::string& body, const Identities& identities = {});

// The identity of each name of a space-separated list in `library` (module `module`, default the
// library), added to `into`.
Identities& add_identities(Identities& into, const std::string& library, const std::string& names,
                           const std::string& module = "");

#define EXPECT_GUEST_PASSED(run)                                                                   \
    do {                                                                                           \
        EXPECT_TRUE((run).reported) << (run).result.out << (run).result.err;                      \
        EXPECT_EQ((run).failures, 0u) << "mask of failed checks; detail " << (run).detail << "\n" \
                                      << (run).result.out << (run).result.err;                     \
    } while (0)
