#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot_image.h"
#include "guest_tls.h"
#include "mapping.h"
#include "memory.h"
#include "page_protection.h"
#include "probe_state.h"
#include "resolve.h"

// Image mapping, trap slots and relocations, run in this process on hand-made tables.
// Mapping state is process-wide; CTest runs every case in a process of its own.

namespace {

uint64_t word_at(uint64_t offset) {
    uint64_t value = 0;
    std::memcpy(&value, image + offset, sizeof(value));
    return value;
}

// Tables for a 0x4000-byte image: code page, data pages, a read-only page; six imports.
struct Fixture {
    BootImage boot{};
    std::vector<Segment> segments = {{0x0, 0x1000, 5}, {0x1000, 0x2000, 6}, {0x3000, 0x800, 4}};
    std::vector<Reloc> relocs;
    std::unique_ptr<ImportName[]> rows;
    std::vector<uint64_t> binding_offset;
    std::vector<uint64_t> binding_kind;

    explicit Fixture(int version, const std::vector<std::string>& identities) {
        rows = std::make_unique<ImportName[]>(identities.size() + 1);
        for (size_t i = 0; i < identities.size(); ++i) {
            std::memset(rows[i], 0, IMPORT_NAME_BYTES);
            std::strncpy(rows[i], identities[i].c_str(), IMPORT_NAME_BYTES - 1);
        }
        binding_offset.assign(identities.size() + 1, 0);
        binding_kind.assign(identities.size() + 1, 0);
        boot.version = version;
        boot.image_size = 0x4000;
        boot.import_count = identities.size();
        boot.segment_count = segments.size();
        boot.segments = segments.data();
        boot.names = rows.get();
        boot.binding_offset = binding_offset.data();
        boot.binding_kind = binding_kind.data();
    }

    void map() {
        boot.relocation_count = relocs.size();
        boot.relocations = relocs.data();
        image = memory_allocate_image(boot.image_size);
        ASSERT_NE(image, nullptr);
        image_size = boot.image_size;
        import_count = boot.import_count;
        names = boot.names;
        mapping_prepare_imports();
        mapping_apply_relocations(&boot);
    }
};

// A NID that no resolver serves.
const std::string unserved_id = "AAAAAAAAAAA#libkernel#1#libkernel#257";
const std::string guard_id = "f7uOxY9mM1U#libkernel#1#libkernel#257";
const std::string memset_id = "8zTFvBIAIN8#libSceLibcInternal#1#libSceLibcInternal#257";

} // namespace

TEST(RuntimeMapping, TrapSlotsAndDataPages) {
    Fixture f(1, {unserved_id, guard_id, memset_id});
    f.map();
    EXPECT_GE(reinterpret_cast<uint64_t>(traps), 0x10000000u);
    EXPECT_LT(reinterpret_cast<uint64_t>(traps), 0xF0000000u);
    EXPECT_GE(reinterpret_cast<uint64_t>(objects), 0x10000000u);
    EXPECT_LT(reinterpret_cast<uint64_t>(objects) + 3 * 4096, 0xF0000000u);
    const uint8_t slot[16] = {0xCC, 0x0F, 0x0B, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                              0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(traps + 16 * i, slot, 16), 0) << "slot " << i;
    }
    for (int i = 48; i < 4096; ++i) {
        ASSERT_EQ(traps[i], 0xCC) << "byte " << i;
    }
    EXPECT_EQ(mapping_trap_bytes(3), 4096u);
    EXPECT_EQ(mapping_trap_bytes(257), 8192u);
    EXPECT_EQ(mapping_trap_bytes(0), 4096u);
    EXPECT_EQ(mapping_object_bytes(0), 4096u);
    EXPECT_EQ(page_protection(objects), "---");
    EXPECT_EQ(page_protection(objects + 2 * 4096), "---");
}

// What each relocation kind writes, for version 1 and version 2 with bindings and host answers.
TEST(RuntimeMapping, RelocationKinds) {
    const std::vector<std::string> ids = {unserved_id, guard_id, memset_id, unserved_id,
                                          "f7uOxY9mM1U#libkernel#2#libkernel#257", unserved_id};
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        Fixture f(version, ids);
        // Import 3: function bound natively; import 4: data bound natively (a stack guard from
        // another library version, which no host answer takes); import 1: data bound, but the host
        // answers it and wins.
        f.binding_kind[3] = BINDING_FUNCTION;
        f.binding_offset[3] = 0x40;
        f.binding_kind[4] = BINDING_DATA;
        f.binding_offset[4] = 0x1100;
        f.binding_kind[1] = BINDING_DATA;
        f.binding_offset[1] = 0x1200;
        f.relocs = {
            {0x1000, RELOC_IMAGE, 0x123, 0},
            {0x1008, RELOC_FUNCTION_IMPORT, 0, 0},
            {0x1010, RELOC_FUNCTION_IMPORT, 2, 0},
            {0x1018, RELOC_DATA_IMPORT, 5, 8},
            {0x1020, RELOC_DATA_IMPORT, 1, 16},
            {0x1028, RELOC_FUNCTION_IMPORT, 3, 0},
            {0x1030, RELOC_DATA_IMPORT, 4, 24},
            {0x2FF8, RELOC_FUNCTION_IMPORT, 0, 0},
        };
        f.map();
        const auto base = reinterpret_cast<uint64_t>(image);
        const auto slots = reinterpret_cast<uint64_t>(traps);
        const auto pages = reinterpret_cast<uint64_t>(objects);
        EXPECT_EQ(word_at(0x1000), base + 0x123);
        EXPECT_EQ(word_at(0x1008), slots);
        EXPECT_EQ(word_at(0x1018), pages + 5 * 4096 + 8);
        EXPECT_EQ(word_at(0x2FF8), slots);
        if (version == 1) {
            // Nothing is resolved and bindings are not looked at.
            EXPECT_EQ(word_at(0x1010), slots + 2 * 16);
            EXPECT_EQ(word_at(0x1020), pages + 1 * 4096 + 16);
            EXPECT_EQ(word_at(0x1028), slots + 3 * 16);
            EXPECT_EQ(word_at(0x1030), pages + 4 * 4096 + 24);
        } else {
            EXPECT_EQ(word_at(0x1010), reinterpret_cast<uint64_t>(&guest_memset));
            EXPECT_EQ(word_at(0x1020), reinterpret_cast<uint64_t>(&runtime_canary) + 16);
            EXPECT_EQ(word_at(0x1028), base + 0x40);
            EXPECT_EQ(word_at(0x1030), base + 0x1100 + 24);
        }
    }
}

namespace {

void map_with_binding(uint64_t binding_kind, uint64_t relocation_kind) {
    Fixture f(2, {unserved_id});
    f.binding_kind[0] = binding_kind;
    f.binding_offset[0] = 0x1000;
    f.relocs = {{0x1000, relocation_kind, 0, 0}};
    f.map();
}

} // namespace

TEST(RuntimeMapping, BindingKindMustMatchRelocationKind) {
    EXPECT_EXIT(map_with_binding(BINDING_DATA, RELOC_FUNCTION_IMPORT), testing::ExitedWithCode(1),
                "PROBE_ERROR: native binding type mismatch \\(errno -?[0-9]+\\)");
    EXPECT_EXIT(map_with_binding(BINDING_FUNCTION, RELOC_DATA_IMPORT), testing::ExitedWithCode(1),
                "PROBE_ERROR: native binding type mismatch");
}

// Segment flags decide page protections; everything else of the view, its 64 KiB tail included,
// ends inaccessible, and the trap slots end executable but not writable.
TEST(RuntimeMapping, FinalProtections) {
    Fixture f(1, {unserved_id});
    f.segments = {{0x0, 0x1000, 1}, {0x1000, 0x1000, 2}, {0x2000, 0x800, 4}, {0x3000, 0x10, 5}};
    f.boot.segment_count = f.segments.size();
    f.boot.segments = f.segments.data();
    f.boot.image_size = 0x5000;
    f.map();
    mapping_protect(&f.boot);
    EXPECT_EQ(page_protection(image), "--x");
    EXPECT_EQ(page_protection(image + 0x1000), "rw-");
    EXPECT_EQ(page_protection(image + 0x2000), "r--");
    EXPECT_EQ(page_protection(image + 0x3000), "r-x");
    EXPECT_EQ(page_protection(image + 0x4000), "---"); // inside the image, no segment
    EXPECT_EQ(page_protection(image + 0x8000), "---"); // the view's tail past the image
    EXPECT_EQ(page_protection(image + 0xF000), "---");
    EXPECT_EQ(page_protection(traps), "r-x");
}

// A mapping already at the first 16 MiB step is skipped, never replaced.
TEST(RuntimeMapping, ImageSkipsAddressesInUse) {
    void* wanted = reinterpret_cast<void*>(0x10000000);
    void* blocker = mmap(wanted, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(blocker, wanted) << "the first step is already in use";
    static_cast<uint8_t*>(blocker)[0] = 0x42;
    uint8_t* base = memory_allocate_image(0x10001);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(base), 0x11000000u);
    EXPECT_EQ(static_cast<uint8_t*>(blocker)[0], 0x42);
    EXPECT_EQ(memory_image_view_size(), 0x20000u);
    uint8_t* low = low_allocate(0x1000, PROT_READ);
    EXPECT_EQ(reinterpret_cast<uint64_t>(low), 0x12000000u);
}
