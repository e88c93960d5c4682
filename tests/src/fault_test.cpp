#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "fault.h"
#include "mapping.h"
#include "memory.h"
#include "probe_state.h"

// The fault report, raised in a child of this test with the start-up state set by hand.

namespace {

// A 0x4000-byte image with `imports` trap slots and data pages, still writable.
void map_state(uint64_t imports) {
    image = memory_allocate_image(0x4000);
    if (image == nullptr) {
        _exit(3);
    }
    image_size = 0x4000;
    import_count = imports;
    static ImportName rows[4];
    for (uint64_t i = 0; i < 4; ++i) {
        std::snprintf(rows[i], sizeof(rows[i]), "import%llu#libkernel#1#libkernel#257", (unsigned long long)i);
    }
    names = rows;
    mapping_prepare_imports();
    fault_install();
}

// Kept out of the compiler's sight so that it does not reject the deliberate bad access.
volatile uintptr_t unmapped_address = 0x10;

using Code = void (*)(uint64_t, uint64_t);

void call_at(uint8_t* address) {
    reinterpret_cast<Code>(address)(0x1234, 0x5678);
}

void touch(uint8_t* address) {
    *reinterpret_cast<volatile uint8_t*>(address) = 1;
}

void fault_with(uint64_t imports, int what) {
    map_state(imports);
    mprotect(traps, mapping_trap_bytes(import_count), PROT_READ | PROT_EXEC);
    switch (what) {
    case 0: call_at(traps + 16); break;                    // start of slot 1
    case 1: call_at(traps + 19); break;                    // breakpoint padding inside slot 1
    case 2: call_at(traps + 16 * imports); break;          // past the last slot
    case 3: touch(objects + 4096 + 8); break;              // data page of import 1
    case 4: touch(objects); break;                         // the page kept when there are no imports
    case 5: touch(reinterpret_cast<uint8_t*>(unmapped_address)); break; // anything else
    }
    _exit(0);
}

void module_breakpoint(const char* report_path) {
    const int out = open(report_path, O_WRONLY | O_TRUNC);
    dup2(out, STDOUT_FILENO);
    map_state(1);
    module_count = 3;
    modules[0] = {0x0, 0x4000, NO_INIT, 0, 0, 0, 1, 1};
    modules[1] = {0x1000, 0x1000, NO_INIT, 0, 0, 0, 1, 2};
    modules[2] = {0x2000, 0x1000, NO_INIT, 0, 0, 0, 1, 3};
    phase = "module_init";
    active_module = 1;
    image[0x1100] = 0xCC;
    call_at(image + 0x1100);
    _exit(0);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(RuntimeFault, ExitCodeTellsWhatWasReached) {
    const struct {
        const char* name;
        uint64_t imports;
        int what;
        int exit_code;
    } cases[] = {
        {"trap slot start", 2, 0, 20},
        {"inside a trap slot", 2, 1, 21},
        {"after the last slot", 2, 2, 21},
        {"data-import page", 2, 3, 20},
        {"data page of an image without imports", 0, 4, 21},
        {"unrelated address", 2, 5, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(fault_with(c.imports, c.what), testing::ExitedWithCode(c.exit_code), "");
    }
}

// The whole report line of a breakpoint in module code while an initialiser runs.
TEST(RuntimeFault, ReportLayout) {
    char path[] = "/tmp/kel-fault-report-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EXIT(module_breakpoint(path), testing::ExitedWithCode(21), "");
    const std::string report = slurp(path);
    unlink(path);
    const std::string hex = "0x(?:0|[1-9a-f][0-9a-f]*)";
    const std::regex line("PROBE_EVENT \\{\"status\":\"guest_fault\",\"exception\":\"signal 5\",\"phase\":\"module_init\","
                          "\"active_module\":1,\"rip\":\"(" + hex + ")\",\"image_base\":\"(" + hex + ")\","
                          "\"guest_offset\":\"0x1100\",\"module_index\":0,\"module_offset\":\"0x1100\","
                          "\"module_index\":1,\"module_offset\":\"0x100\",\"tls_reads_emulated\":0,"
                          "\"rax\":\"" + hex + "\",\"tid\":[1-9][0-9]*,\"rdi\":\"0x1234\",\"rsi\":\"0x5678\"\\}\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(report, match, line)) << report;
    EXPECT_EQ(std::stoull(match[1].str(), nullptr, 16), std::stoull(match[2].str(), nullptr, 16) + 0x1100);
}
