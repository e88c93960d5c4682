/*
 * Turns a piece of guest C source into a boot image, runs it in the probe and reads the verdict
 * back from the probe's output. The source is compiled behind a shared prelude whose CHECK macro
 * gathers failures in a bit mask. The guest hands that mask to an import that ends the run, and
 * the register values in the resulting report carry it to the host test.
 */
#include "guest_fixture.h"

#include <cstdlib>
#include <sstream>

#include "bootimage.h"
#include "guest.h"

// CHECK(3, ...) failing sets bit 3, so the mask reads 0x8; bits must stay within 0 to 63. The
// volatile pointer in fill keeps the compiler from replacing the loop with a call to memset.
const char guest_prelude[] = R"(
typedef unsigned long long u64;
typedef long long i64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;
__attribute__((used)) unsigned char guest_procparam[64] = {64};
extern void kel_test_report(u64 failures, u64 detail);
static u64 failures;
static u64 detail;
#define CHECK(bit, condition) do { if (!(condition)) { failures |= 1ull << (bit); } } while (0)
static int same(const void* a, const void* b, u64 n) {
    const u8* x = a; const u8* y = b;
    for (u64 i = 0; i < n; ++i) if (x[i] != y[i]) return 0;
    return 1;
}
static void copy(void* to, const void* from, u64 n) {
    u8* x = to; const u8* y = from;
    for (u64 i = 0; i < n; ++i) x[i] = y[i];
}
static void fill(void* to, int value, u64 n) {
    volatile u8* x = to;
    for (u64 i = 0; i < n; ++i) x[i] = (u8)value;
}
static u64 length(const char* s) { u64 n = 0; while (s[n]) ++n; return n; }
)";

Identities& add_identities(Identities& into, const std::string& library, const std::string& names,
                           const std::string& module) {
    std::istringstream in(names);
    std::string name;
    while (in >> name) {
        // The key is the bare symbol name, so adding the same name again, even for another
        // library, replaces the earlier identity.
        into[name] = bootimage::identity(name, library, module);
    }
    return into;
}

void save_guest_image(const ScratchDir& dir, const std::string& body, const Identities& identities) {
    // Opening for reading serves as an existence test, so a profile the caller has already written
    // is kept.
    if (FILE* profile = std::fopen(dir.file("content_profile.txt").c_str(), "r")) {
        std::fclose(profile);
    } else {
        write_good_profile(dir);
    }
    bootimage::GuestOptions options;
    options.version = 2;
    options.identities = identities;
    const bootimage::Guest guest = bootimage::build_guest(std::string(guest_prelude) + body, options);
    bootimage::save(guest.image, dir.file("boot.bin"));
}

GuestRun run_service_guest(const ScratchDir& dir, const std::string& body, const Identities& identities,
                           const std::vector<std::string>& environment) {
    save_guest_image(dir, body, identities);
    GuestRun run;
    run.result = run_probe_without_gpu({dir.file("boot.bin"), "--entry"}, dir.path, environment);
    run.symbol = probe_event_member(run.result.out, "symbol");
    // Both the exit code and the symbol must match, because a guest stopped by some other import
    // is no verdict. Otherwise the mask keeps its all-ones default and EXPECT_GUEST_PASSED fails.
    run.reported = run.result.exit_code == 20 && run.symbol == bootimage::identity("kel_test_report");
    if (run.reported) {
        run.failures = std::strtoull(probe_event_member(run.result.out, "rdi").c_str(), nullptr, 16);
        run.detail = std::strtoull(probe_event_member(run.result.out, "rsi").c_str(), nullptr, 16);
    }
    return run;
}
