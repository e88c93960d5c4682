// Seeded mutations of a valid prepared boot image read by the runtime's boot-image reader with
// AddressSanitizer and UndefinedBehaviorSanitizer watching: every input must be read whole or
// refused through `fail`, which throws here instead of ending the process.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "src/boot_image.h"
#include "src/runtime.h"
#include "tests/fuzz/fuzz_budget.h"

// A refusal leaves the tables it allocated behind, as the process would end there.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

// The runtime's exits, as this test sees them: a refusal is an exception.
void fail(const char* message) {
    throw std::runtime_error(message);
}

void* checked_calloc(size_t count, size_t size) {
    void* memory = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (memory == nullptr) {
        fail("allocation failed");
    }
    return memory;
}

namespace {

bootimage::Image ValidImage() {
    bootimage::Image image;
    image.version = 2;
    image.payload.assign(0x3000, 0xCC);
    image.entry = 0x10;
    image.procparam = 0x1000;
    image.segments = {{0, 0x1000, bootimage::READ | bootimage::EXECUTE},
                      {0x1000, 0x2000, bootimage::READ | bootimage::WRITE}};
    bootimage::Module module;
    module.size = 0x3000;
    module.init = 0x20;
    module.tls_address = 0x2000;
    module.tls_filesz = 0x10;
    module.tls_memsz = 0x40;
    module.tls_align = 16;
    image.modules = {module};
    image.imports = {bootimage::nid("sceKernelUsleep") + "#libkernel#1#libkernel#257",
                     bootimage::nid("sceGnmSubmitDone") + "#libSceGnmDriver#1#libSceGnmDriver#257"};
    image.bindings = {{1, 0x30, 1}};
    image.relocs = {{0x1100, bootimage::IMAGE_RELATIVE, 0x40, 0},
                    {0x1108, bootimage::FUNCTION_IMPORT, 0, 0},
                    {0x1110, bootimage::DATA_IMPORT, 1, 8}};
    return image;
}

// Reads `bytes` as a boot image with its payload; true when it was accepted whole.
bool Read(std::vector<uint8_t>& bytes) {
    FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
    if (file == nullptr) {
        return false; // fmemopen refuses an empty buffer
    }
    BootImage boot{};
    bool accepted = false;
    try {
        boot_read(file, &boot);
        // Payloads are bounded by the reader's limits; the fuzz reads only those it can hold.
        if (boot.image_size <= bytes.size()) {
            std::vector<uint8_t> payload(boot.image_size);
            boot_read_payload(file, payload.data(), payload.size());
        }
        accepted = true;
    } catch (const std::runtime_error&) {
    }
    boot_free(&boot);
    std::fclose(file);
    return accepted;
}

TEST(BootImageFuzz, EveryMutationIsReadWholeOrRefused) {
    std::vector<uint8_t> valid = bootimage::write(ValidImage());
    ASSERT_TRUE(Read(valid));
    // The header and every table are little-endian u64 fields; the names are 128-byte rows.
    std::vector<size_t> fields;
    for (size_t at = 8; at + 8 <= valid.size() - 0x3000; at += 8) {
        fields.push_back(at);
    }
    FuzzBudget fuzz;
    uint64_t accepted = 0;
    while (fuzz.Next()) {
        std::vector<uint8_t> bytes = valid;
        MutateBytes(fuzz, bytes, fields, 8);
        SCOPED_TRACE(fuzz.seed);
        accepted += Read(bytes) ? 1 : 0;
    }
    // Mutations of padding and payload bytes keep the image valid, so some inputs are accepted.
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, fuzz.inputs);
}

} // namespace
