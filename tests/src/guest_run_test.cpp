/*
 * Builds small guest programs, saves them as boot images, runs kel-probe on them and compares the
 * exit code and printed lines with what each image should give. The common path is run_guest,
 * which returns the built guest beside the result, so expected offsets, import indexes and counts
 * come from the image that was run. Two tests repeat its steps by hand, one to run a copied
 * executable and one to add modules before saving. Exit codes tell the endings apart: 0 for
 * mapping only, 22 for a returned entry, 20 for an unsupported import, 21 for a guest fault.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "bootimage.h"
#include "guest.h"
#include "probe_runner.h"

// kel-probe on guest programs built by the test image writer.

namespace {

using bootimage::Guest;
using bootimage::GuestOptions;

struct GuestRun {
    Guest guest;
    ProbeResult result;
};

// The scratch folder is local to this call, so whatever a test wants to compare has to travel back
// in the GuestRun.
GuestRun run_guest(const std::string& source, const std::string& mode, const GuestOptions& options = {}) {
    ScratchDir dir;
    write_good_profile(dir);
    GuestRun run{bootimage::build_guest(source, options), {}};
    bootimage::save(run.guest.image, dir.file("boot.bin"));
    run.result = run_probe({dir.file("boot.bin"), mode});
    return run;
}

// The one line that starts with `prefix`, without its newline; "" when there is none.
std::string line_with(const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) {
        return "";
    }
    // If no newline follows, find gives npos, and npos - at is still no shorter than what remains,
    // so substr runs to the end of the text.
    return text.substr(at, text.find('\n', at) - at);
}

std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx", (unsigned long long)value);
    return text;
}

// Accepts the form hex() prints: "0x0", or digits without a leading zero. The group is
// non-capturing, so a pattern that wraps this one in parentheses keeps its own capture numbers.
const char* const hex_pattern = "0x(?:0|[1-9a-f][0-9a-f]*)";

// counter_address holds an absolute address, so the image needs a relocation, and the increment
// through it works only once that is applied and the data page is writable. There are no imports,
// which gives "imports=0" in the summary line.
constexpr const char returning_guest[] = R"(
__attribute__((used)) unsigned char guest_procparam[64] = {64};
static int counter;
int* counter_address = &counter;
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    *counter_address += 1;
    return 0;
}
)";

} // namespace

TEST(RuntimeGuestRun, MapOnlyMapsVersion1And2Images) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        GuestOptions options;
        options.version = version;
        const GuestRun run = run_guest(returning_guest, "--map-only", options);
        EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
        // The base must end in six zero hex digits, a multiple of 16 MiB: 0x10000000 matches as
        // "10" plus "000000", while 0x10010000 does not.
        const std::regex summary("Mapped eboot: base=0x[0-9a-f]+000000 entry=\\+" + hex(run.guest.image.entry) +
                                 " bytes=" + std::to_string(run.guest.image.payload.size()) +
                                 " relocations=" + std::to_string(run.guest.image.relocs.size()) + " imports=0");
        EXPECT_TRUE(std::regex_match(line_with(run.result.out, "Mapped eboot"), summary)) << run.result.out;
        EXPECT_NE(run.result.out.find("Mapped eboot"), std::string::npos);
        EXPECT_NE(run.result.out.find("PROBE_EVENT {\"status\":\"mapped_only\",\"guest_executed\":false}\n"),
                  std::string::npos)
            << run.result.out;
        // A missing event would be npos, the largest size_t, and would pass this comparison; the
        // search for the whole event line above rules that out.
        EXPECT_LT(run.result.out.find("Mapped eboot"), run.result.out.find("PROBE_EVENT"));
        EXPECT_EQ(run.result.out.find("Entering"), std::string::npos);
    }
}

TEST(RuntimeGuestRun, EntryThatReturns) {
    const GuestRun run = run_guest(returning_guest, "--entry");
    EXPECT_EQ(run.result.exit_code, 22) << run.result.err;
    const std::string& out = run.result.out;
    const size_t mapped = out.find("Mapped eboot");
    const size_t entering = out.find("Entering original x86-64 eboot; unresolved imports remain diagnostic traps.\n");
    const size_t returned = out.find("PROBE_EVENT {\"status\":\"entry_returned\"}\n");
    // These stop the test when a line is missing, because npos as the last position would still
    // satisfy the order checks below.
    ASSERT_NE(mapped, std::string::npos) << out;
    ASSERT_NE(entering, std::string::npos) << out;
    ASSERT_NE(returned, std::string::npos) << out;
    EXPECT_LT(mapped, entering);
    EXPECT_LT(entering, returned);
}

// The sample guest checks the entry parameter record ("/app0/eboot.bin", argc 1, no exit function)
// before it calls its one import; a wrong record would make it return instead.
TEST(RuntimeGuestRun, EntryParametersReachTheGuest) {
    // Any mismatch makes the guest return 1 or 2, which ends the run with 22, so exit code 20
    // shows that the import was reached. The loop goes on until both strings have ended, so a
    // shorter or longer argv0 is caught too: "/app0" fails at index 5, where 0 meets '/'.
    const GuestRun run = run_guest(R"(
extern int sceKernelUsleep(unsigned int);
struct Params { unsigned long long argc; const char* argv0; const char* end; };
int guest_main(const struct Params* p, void (*exit_function)(void)) {
    const char* expected = "/app0/eboot.bin";
    if (p->argc != 1 || p->end != 0 || exit_function != 0) return 1;
    for (int i = 0; expected[i] != 0 || p->argv0[i] != 0; ++i)
        if (p->argv0[i] != expected[i]) return 2;
    return sceKernelUsleep(7);
}
)", "--entry");
    EXPECT_EQ(run.result.exit_code, 20) << run.result.out;
}

// A trap slot reached by a call: the report names the slot's import, its first byte and the caller.
TEST(RuntimeGuestRun, UnsupportedImportReport) {
    // Adding 1 to the result keeps the call from becoming a tail call, so a return address inside
    // guest_main is on the stack for the caller check. The two arguments arrive in rdi and rsi
    // under the System V calling convention, where the report must show them.
    const GuestRun run = run_guest(R"(
extern int sceKernelUsleep(unsigned int);
extern int sceKernelClockGettime(long clock, long out);
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    if (sceKernelUsleep == 0) return 5;
    return sceKernelClockGettime(0x111, 0x222) + 1;
}
)", "--entry");
    EXPECT_EQ(run.result.exit_code, 20) << run.result.err;
    size_t index = 0;
    // The position in import_symbols serves as the import index, which is both the number in the
    // report and the number of the trap slot.
    while (index < run.guest.import_symbols.size() && run.guest.import_symbols[index] != "sceKernelClockGettime") {
        ++index;
    }
    ASSERT_LT(index, run.guest.import_symbols.size());
    const std::string identity = bootimage::identity("sceKernelClockGettime");
    const std::string h = hex_pattern;
    const std::regex report("PROBE_EVENT \\{\"status\":\"unsupported_import\",\"exception\":\"signal 5\","
                            "\"phase\":\"guest_entry\",\"rip\":\"(" + h + ")\",\"image_base\":\"" + h +
                            "\",\"caller_offset\":\"(" + h + ")\",\"tls_reads_emulated\":0,\"import_index\":" +
                            std::to_string(index) + ",\"symbol\":\"" + identity +
                            "\",\"rax\":\"" + h + "\",\"tid\":[0-9]+,\"rdi\":\"0x111\",\"rsi\":\"0x222\"\\}");
    const std::string line = line_with(run.result.out, "PROBE_EVENT");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, report)) << line;
    // The slot's first byte: slots are 16 bytes apart from a page start.
    const uint64_t rip = std::stoull(match[1].str(), nullptr, 16);
    // Import 1, for example, must stop at page offset 0x10. The comparison holds for indexes below
    // 256, since 256 * 16 is already the next page.
    EXPECT_EQ(rip % 4096, index * 16);
    // The return address lies in guest_main, just after its call.
    const uint64_t caller = std::stoull(match[2].str(), nullptr, 16);
    EXPECT_GT(caller, run.guest.symbol("guest_main"));
    EXPECT_LT(caller, run.guest.symbol("guest_main") + 0x80);
}

// Faults of the guest: the status, exit code and what the report adds.
TEST(RuntimeGuestRun, GuestFaults) {
    // Each body becomes the whole of guest_main. Address 0x8 lies in the unmapped first page, and
    // a data import points at an inaccessible page, so both raise signal 11 and only the status
    // tells them apart. The global label at_fault lets the test look up the offset of the int3 or
    // ud2 instruction.
    const struct {
        const char* name;
        const char* body;
        const char* status;
        const char* signal;
        int exit_code;
    } cases[] = {
        {"write through a bad pointer", "*(volatile int*)0x8 = 1; return 0;", "guest_fault", "signal 11", 21},
        {"read of a data import", "return imported_counter;", "unsupported_data_import", "signal 11", 20},
        {"breakpoint outside the trap slots", "__asm__ volatile(\".globl at_fault\\nat_fault: int3\"); return 0;",
         "guest_fault", "signal 5", 21},
        {"undefined instruction", "__asm__ volatile(\".globl at_fault\\nat_fault: ud2\"); return 0;", "guest_fault",
         "signal 4", 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = std::string("extern int imported_counter;\n"
                                               "int guest_main(void* p, void* e) { (void)p; (void)e; ") +
                                   c.body + " }\n";
        const GuestRun run = run_guest(source, "--entry");
        EXPECT_EQ(run.result.exit_code, c.exit_code) << run.result.err;
        const std::string line = line_with(run.result.out, "PROBE_EVENT");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rip value itself differs from run to run.
        EXPECT_EQ(line.rfind(std::string("PROBE_EVENT {\"status\":\"") + c.status + "\",\"exception\":\"" + c.signal +
                                 "\",\"phase\":\"guest_entry\",\"rip\":\"0x",
                             0),
                  0u)
            << line;
        // The faulting instruction lies in the image.
        EXPECT_NE(line.find(",\"guest_offset\":\"0x"), std::string::npos) << line;
        if (std::string(c.status) == "unsupported_data_import") {
            EXPECT_NE(line.find("\"import_index\":0,\"symbol\":\"" + bootimage::identity("imported_counter") + "\""),
                      std::string::npos)
                << line;
        } else {
            EXPECT_EQ(line.find("import_index"), std::string::npos) << line;
        }
        // Only the two inline assembly cases define this symbol. The closing quote in the search
        // keeps offset 0x12 from matching a reported 0x123.
        if (run.guest.symbols.count("at_fault")) {
            // A breakpoint reports its own address, one before where the processor stopped.
            EXPECT_NE(line.find(",\"guest_offset\":\"" + hex(run.guest.symbol("at_fault")) + "\""), std::string::npos)
                << line;
        }
        EXPECT_EQ(line.back(), '}');
    }
}

// Version 2 with --entry needs the GPU library; without one the start-up stops before any relocation.
// A copy of kel-probe in a folder of its own has no library beside it.
TEST(RuntimeGuestRun, Version2EntryWithoutGpuLibrary) {
    GuestOptions options;
    options.version = 2;
    ScratchDir dir;
    write_good_profile(dir);
    GuestRun run{bootimage::build_guest(returning_guest, options), {}};
    bootimage::save(run.guest.image, dir.file("boot.bin"));
    std::filesystem::copy_file(probe_path(), dir.file("kel-probe"));
    run.result = run_probe({dir.file("boot.bin"), "--entry"}, "", dir.file("kel-probe"));
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_NE(run.result.err.find("GPU library load failed: "), std::string::npos) << run.result.err;
    EXPECT_NE(run.result.err.find("PROBE_ERROR: graphics initialization failed (errno "), std::string::npos)
        << run.result.err;
    // The summary line is printed once the image is mapped, so its absence shows that the start-up
    // ended earlier.
    EXPECT_EQ(run.result.out.find("Mapped eboot"), std::string::npos);
}

// Native modules past the first run their initializers in order before the entry; one whose init
// offset is all ones has none, and a non-zero result stops the start-up.
constexpr const char initialised_guest[] = R"(
__attribute__((used)) unsigned char guest_procparam[64] = {64};
static volatile int order;
static volatile int first_ran;
static volatile int second_ran;
int init_first(unsigned long a, unsigned long b, unsigned long c) {
    first_ran = ++order + (int)(a + b + c);
    return 0;
}
int init_second(unsigned long a, unsigned long b, unsigned long c) {
    (void)a; (void)b; (void)c;
    second_ran = ++order;
    return 0;
}
int init_failing(unsigned long a, unsigned long b, unsigned long c) {
    (void)a; (void)b; (void)c;
    return 7;
}
int guest_main(void* params, void* exit_function) {
    (void)params; (void)exit_function;
    /* Both ran, in module order, with zero arguments, before the entry. */
    if (first_ran != 1 || second_ran != 2) {
        *(volatile int*)16 = 1;
    }
    return 0;
}
)";

TEST(RuntimeGuestRun, ModuleInitializersRunInOrderBeforeTheEntry) {
    GuestOptions options;
    options.version = 2;
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        ScratchDir dir;
        write_good_profile(dir);
        GuestRun run{bootimage::build_guest(initialised_guest, options), {}};
        auto& modules = run.guest.image.modules;
        // This is a copy because push_back may move the vector's storage, which would leave a
        // reference to the first module dangling.
        const bootimage::Module base = modules.at(0);
        auto with_init = [&](uint64_t init) {
            bootimage::Module module = base;
            module.init = init;
            // The size is read before the push, so the three modules added after the base get ids
            // 2, 3 and 4. The probe's messages count from 0 and call the same modules 1, 2 and 3.
            module.tls_id = modules.size() + 1; // numbered from 1 in image order
            modules.push_back(module);
        };
        with_init(run.guest.symbol("init_first"));
        with_init(~uint64_t(0)); // no initializer: skipped
        with_init(run.guest.symbol(failing ? "init_failing" : "init_second"));
        bootimage::save(run.guest.image, dir.file("boot.bin"));
        run.result = run_probe({dir.file("boot.bin"), "--entry"});
        const std::string& out = run.result.out;
        EXPECT_EQ(line_with(out, "Starting native module 1 "),
                  "Starting native module 1 at +" + hex(run.guest.symbol("init_first")));
        EXPECT_NE(out.find("Native module 1 initializer returned 0\n"), std::string::npos) << out;
        // The lower-case search targets the "Starting native module" line, which must not appear
        // for the module without an initializer.
        EXPECT_EQ(out.find("native module 2"), std::string::npos) << out;
        EXPECT_NE(out.find("Starting native module 3 at +"), std::string::npos) << out;
        if (failing) {
            EXPECT_NE(out.find("Native module 3 initializer returned 7\n"), std::string::npos) << out;
            EXPECT_NE(run.result.err.find("PROBE_ERROR: module initializer failed (errno "),
                      std::string::npos)
                << run.result.err;
            EXPECT_NE(run.result.exit_code, 22);
            EXPECT_EQ(out.find("Entering original x86-64 eboot"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("Native module 3 initializer returned 0\n"), std::string::npos) << out;
            // Exit code 22 also carries the guest's own check. first_ran is 1 only if init_first
            // ran first and its arguments add up to 0, and second_ran is 2 only if init_second
            // came next; otherwise the guest writes to address 16 and faults instead of returning.
            EXPECT_EQ(run.result.exit_code, 22) << out << run.result.err;
        }
    }
}

