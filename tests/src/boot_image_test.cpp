/*
 * Tests the boot image format from both ends: images are built in memory, serialised by the test
 * writer and then read by the runtime's reader. The round-trip and limit tests call the reader in
 * this process and release its tables with boot_free. The validation test writes each image to a
 * scratch folder and runs the probe program on it, because a refused image is seen as an exit code
 * and a line on standard error. Every validation case starts from base_image and changes as little
 * as it can, so that a single rule decides the result.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "boot_image.h"
#include "bootimage.h"
#include "probe_runner.h"

using bootimage::Image;

namespace {

// A small valid image: code page, data pages, two imports and one relocation of each kind.
Image base_image(int version) {
    Image image;
    image.version = version;
    image.payload.assign(0x3000, 0);
    image.payload[0x10] = 0xC3;
    image.entry = 0x10;
    // The segments meet at 0x1000 and together cover the whole 0x3000-byte payload. The entry lies
    // in the executable one.
    image.segments = {{0x0, 0x1000, bootimage::READ | bootimage::EXECUTE},
                      {0x1000, 0x2000, bootimage::READ | bootimage::WRITE}};
    image.imports = {bootimage::identity("sceKernelUsleep"), bootimage::identity("__stack_chk_guard")};
    // All three targets lie in the writable segment, 8 bytes apart. The third field depends on the
    // kind: an offset in the image for IMAGE_RELATIVE, an index into imports for the other two. Of
    // the three, only the data import carries an addend.
    image.relocs = {{0x1000, bootimage::IMAGE_RELATIVE, 0x10, 0},
                    {0x1008, bootimage::FUNCTION_IMPORT, 0, 0},
                    {0x1010, bootimage::DATA_IMPORT, 1, 8}};
    if (version == 2) {
        // One module spans the whole image. Its init field is all ones, which passes validation
        // although it is no offset in the image. The TLS block has 0x10 bytes in the file and 0x20
        // in memory, and starts at 0x2000 in the data segment.
        image.modules = {{0x0, 0x3000, ~uint64_t(0), 0x2000, 0x10, 0x20, 16, 1}};
        // Binds import 0 to offset 0x20 as kind 1, a function, so the offset has to lie in the
        // executable segment.
        image.bindings = {{0, 0x20, 1}};
        image.procparam = 0x1800;
    }
    return image;
}

// Writes the image with the test writer and reads it back, payload too, with the runtime's reader.
bool read_back(const Image& image, BootImage* boot, std::vector<uint8_t>* payload) {
    // The stream reads straight from this buffer, so the vector has to stay alive and unchanged
    // until fclose.
    std::vector<uint8_t> bytes = bootimage::write(image);
    FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
    if (file == nullptr) {
        return false;
    }
    // The order matters: the metadata supplies image_size for the buffer and leaves the stream
    // where the payload begins. On success the caller owns the tables in boot and has to pass it
    // to boot_free.
    boot_read(file, boot);
    payload->resize(boot->image_size);
    boot_read_payload(file, payload->data(), payload->size());
    std::fclose(file);
    return true;
}

} // namespace

TEST(RuntimeBootImage, WriterRoundTripsThroughTheRuntimeReader) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        Image written = base_image(version);
        // Marks the very last payload byte. The rest of the tail is zero, so a read that stopped
        // early could otherwise go unnoticed in a zero-filled buffer.
        written.payload[0x2FFF] = 0x5A;
        BootImage boot;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(read_back(written, &boot, &payload));

        EXPECT_EQ(boot.version, version);
        EXPECT_EQ(boot.image_size, 0x3000u);
        EXPECT_EQ(boot.entry, 0x10u);
        EXPECT_EQ(payload, written.payload);
        ASSERT_EQ(boot.segment_count, written.segments.size());
        for (size_t i = 0; i < written.segments.size(); ++i) {
            EXPECT_EQ(boot.segments[i].address, written.segments[i].address);
            EXPECT_EQ(boot.segments[i].size, written.segments[i].size);
            EXPECT_EQ(boot.segments[i].flags, written.segments[i].flags);
        }
        ASSERT_EQ(boot.import_count, written.imports.size());
        for (size_t i = 0; i < written.imports.size(); ++i) {
            EXPECT_EQ(std::string(boot.names[i]), written.imports[i]);
        }
        ASSERT_EQ(boot.relocation_count, written.relocs.size());
        for (size_t i = 0; i < written.relocs.size(); ++i) {
            EXPECT_EQ(boot.relocations[i].target, written.relocs[i].target);
            EXPECT_EQ(boot.relocations[i].kind, written.relocs[i].kind);
            EXPECT_EQ(boot.relocations[i].value, written.relocs[i].value);
            EXPECT_EQ(boot.relocations[i].addend, written.relocs[i].addend);
        }
        if (version == 2) {
            EXPECT_EQ(boot.module_count, 1u);
            EXPECT_EQ(boot.modules[0].tls_address, 0x2000u);
            EXPECT_EQ(boot.modules[0].tls_memsz, 0x20u);
            EXPECT_EQ(boot.modules[0].tls_align, 16u);
            EXPECT_EQ(boot.procparam, 0x1800u);
            // The reader turns the list of bindings into arrays indexed by import. The single
            // binding names import 0, so import 1 has to come out as BINDING_NONE.
            EXPECT_EQ(boot.binding_kind[0], uint64_t(BINDING_FUNCTION));
            EXPECT_EQ(boot.binding_offset[0], 0x20u);
            EXPECT_EQ(boot.binding_kind[1], uint64_t(BINDING_NONE));
        } else {
            EXPECT_EQ(boot.module_count, 0u);
        }
        boot_free(&boot);
    }
}

namespace {

// One image and its expected verdict. The version selects the base image, change edits it before
// it is written, and cut edits the resulting bytes. Either function may be empty.
struct ValidationCase {
    const char* name;
    int version;
    std::function<void(Image&)> change;
    // Applied to the written bytes, for truncated and overlong files.
    std::function<void(std::vector<uint8_t>&)> cut;
    const char* message; // null: the image is valid
};

// Used for wrap-around: NONE - 3 is 2^64 - 4, and adding the 8 bytes of a relocation gives 4,
// which would look in range to a check that compares only the end.
constexpr uint64_t NONE = ~uint64_t(0);

// Many cases come in pairs around a limit. A procparam at 0x2FC0 leaves exactly 0x40 bytes before
// the segment ends at 0x3000 and passes, while 0x2FC1 is one byte short. A relocation at 0x2FF8
// ends at 0x3000 and passes, 0x2FF9 does not. TLS at 0x2FF0 with 0x20 bytes in memory would end at
// 0x3010. When a limit changes, both sides of its pair have to move.
std::vector<ValidationCase> validation_cases() {
    // Bytes of a v1 header and its two segments: names start right after them.
    const size_t v1_tables = 8 + 5 * 8 + 2 * 24;
    // The cut sizes come from the layout. v1_tables is 8 + 40 + 48 = 96, so 92 bytes leave the
    // second segment row incomplete, and 96 + 128 + 5 = 229 bytes end five bytes into the second
    // 128-byte name. The cases that set a count such as segment_count leave the tables themselves
    // alone.
    return {
        {"valid v1", 1, {}, {}, nullptr},
        {"valid v2", 2, {}, {}, nullptr},
        {"other magic", 1, [](Image& i) { i.magic = "KELPRB03"; }, {}, "bad boot magic"},
        {"short magic", 1, {}, [](auto& b) { b.resize(5); }, "bad boot magic"},
        {"header cut", 1, {}, [](auto& b) { b.resize(8 + 3 * 8); }, "truncated metadata"},
        {"v2 header cut", 2, {}, [](auto& b) { b.resize(8 + 7 * 8); }, "truncated metadata"},
        {"segment table cut", 1, {}, [=](auto& b) { b.resize(v1_tables - 4); }, "truncated metadata"},
        {"image size 0", 1, [](Image& i) { i.image_size = 0; }, {}, "metadata limits exceeded"},
        {"image over 512 MiB", 1, [](Image& i) { i.image_size = 0x20000001; }, {}, "metadata limits exceeded"},
        {"no segments", 1, [](Image& i) { i.segment_count = 0; }, {}, "metadata limits exceeded"},
        {"65 segments", 1, [](Image& i) { i.segment_count = 65; }, {}, "metadata limits exceeded"},
        {"too many relocations", 1, [](Image& i) { i.relocation_count = 1000001; }, {}, "metadata limits exceeded"},
        {"too many imports", 1, [](Image& i) { i.import_count = 10001; }, {}, "metadata limits exceeded"},
        {"no modules", 2, [](Image& i) { i.module_count = 0; }, {}, "invalid module/binding count"},
        {"nine modules", 2, [](Image& i) { i.module_count = 9; }, {}, "invalid module/binding count"},
        {"more bindings than imports", 2, [](Image& i) { i.binding_count = 3; }, {}, "invalid module/binding count"},
        {"module base outside", 2, [](Image& i) { i.modules[0].base = 0x3000; }, {}, "invalid module metadata"},
        {"module size 0", 2, [](Image& i) { i.modules[0].size = 0; }, {}, "invalid module metadata"},
        {"module past image", 2, [](Image& i) { i.modules[0].base = 0x1000; }, {}, "invalid module metadata"},
        {"module tls id", 2, [](Image& i) { i.modules[0].tls_id = 2; }, {}, "invalid module metadata"},
        {"tls memsz below filesz", 2, [](Image& i) { i.modules[0].tls_filesz = 0x21; }, {}, "invalid module metadata"},
        {"tls over 1 MiB", 2, [](Image& i) { i.modules[0].tls_memsz = 0x100001; }, {}, "invalid module metadata"},
        {"tls align 0", 2, [](Image& i) { i.modules[0].tls_align = 0; }, {}, "invalid module metadata"},
        {"tls align 3", 2, [](Image& i) { i.modules[0].tls_align = 3; }, {}, "invalid module metadata"},
        {"tls align 8192", 2, [](Image& i) { i.modules[0].tls_align = 8192; }, {}, "invalid module metadata"},
        {"binding import outside", 2, [](Image& i) { i.bindings[0].import = 2; }, {}, "invalid native binding"},
        {"binding offset outside", 2, [](Image& i) { i.bindings[0].offset = 0x3000; }, {}, "invalid native binding"},
        {"binding kind 3", 2, [](Image& i) { i.bindings[0].kind = 3; }, {}, "invalid native binding"},
        {"second binding", 2, [](Image& i) { i.bindings.push_back({0, 0x30, 1}); }, {}, "invalid native binding"},
        {"segment misaligned", 1, [](Image& i) { i.segments[1].address = 0x1800; i.segments[1].size = 0x800; }, {},
         "invalid segment"},
        {"segment at image end", 1, [](Image& i) { i.segments.push_back({0x3000, 1, 4}); }, {}, "invalid segment"},
        {"segment size 0", 1, [](Image& i) { i.segments[1].size = 0; }, {}, "invalid segment"},
        {"segment past image", 1, [](Image& i) { i.segments[1].size = 0x2001; }, {}, "invalid segment"},
        {"segment flags 8", 1, [](Image& i) { i.segments[1].flags = 8; }, {}, "invalid segment"},
        {"segment pages overlap", 1,
         [](Image& i) {
             // The first segment runs to 0x1800, into the page at 0x1000 where the second one
             // starts.
             i.segments = {{0, 0x1800, 5}, {0x1000, 0x2000, 6}};
         },
         {}, "overlapping segment pages"},
        {"segment after rounded span", 1,
         [](Image& i) {
             // The first segment ends at 0x1800, which rounds up to 0x2000, exactly where the
             // second begins. Touching is allowed; only a shared page is refused.
             i.segments = {{0, 0x1800, 5}, {0x2000, 0x1000, 6}};
             // The base relocations target 0x1000 to 0x1010, which now belong to the first
             // segment. Without them only the segment layout decides the result.
             i.relocs.clear();
         },
         {}, nullptr},
        {"entry in data", 1, [](Image& i) { i.entry = 0x1000; }, {}, "entry is not executable"},
        {"entry outside segments", 1, [](Image& i) { i.segments[1].address = 0x2000; i.segments[1].size = 0x1000; i.relocs.clear(); i.entry = 0x1000; }, {},
         "entry is not executable"},
        {"procparam past segment", 2, [](Image& i) { i.procparam = 0x2FC1; }, {}, "invalid procparam"},
        {"procparam at segment end", 2, [](Image& i) { i.procparam = 0x2FC0; }, {}, nullptr},
        {"init in data", 2, [](Image& i) { i.modules[0].init = 0x1000; }, {}, "invalid module init/TLS mapping"},
        {"tls past segment", 2, [](Image& i) { i.modules[0].tls_address = 0x2FF0; }, {},
         "invalid module init/TLS mapping"},
        {"function binding in data", 2, [](Image& i) { i.bindings[0].offset = 0x1000; }, {},
         "invalid native binding mapping"},
        {"data binding in data", 2, [](Image& i) { i.bindings[0] = {1, 0x1000, 2}; i.relocs[2].kind = 2; }, {},
         nullptr},
        {"names cut", 1, [](Image& i) { i.relocs.clear(); },
         [=](auto& b) { b.resize(v1_tables + 128 + 5); }, "truncated import names"},
        {"empty name", 1, [](Image& i) { i.imports[1] = ""; }, {}, "invalid import name"},
        {"unterminated name", 1, [](Image& i) { i.imports[1] = std::string(128, 'A'); }, {}, "invalid import name"},
        {"name with space", 1, [](Image& i) { i.imports[1] = "abc def#lib"; }, {}, "unexpected import spelling"},
        {"name with dot", 1, [](Image& i) { i.imports[1] = "abc.def#lib"; }, {}, "unexpected import spelling"},
        {"relocation outside segments", 1,
         [](Image& i) {
             i.segments[1].size = 0x1000;
             // 0x2000 is still inside the 0x3000-byte image, but the shortened segment ends there.
             // The case therefore shows that a target must lie in a segment and not merely in the
             // image.
             i.relocs[0].target = 0x2000;
         },
         {}, "invalid relocation"},
        {"relocation last 8 bytes", 1, [](Image& i) { i.relocs[0].target = 0x2FF8; }, {}, nullptr},
        {"relocation 7 before end", 1, [](Image& i) { i.relocs[0].target = 0x2FF9; }, {}, "invalid relocation"},
        {"relocation target wraps", 1, [](Image& i) { i.relocs[0].target = NONE - 3; }, {}, "invalid relocation"},
        {"relocation kind 3", 1, [](Image& i) { i.relocs[0].kind = 3; }, {}, "invalid relocation"},
        {"image relocation value outside", 1, [](Image& i) { i.relocs[0].value = 0x3000; }, {}, "invalid relocation"},
        {"image relocation addend", 1, [](Image& i) { i.relocs[0].addend = 1; }, {}, "invalid relocation"},
        {"function import index", 1, [](Image& i) { i.relocs[1].value = 2; }, {}, "invalid relocation"},
        {"function import addend", 1, [](Image& i) { i.relocs[1].addend = 1; }, {}, "invalid relocation"},
        {"data import index", 1, [](Image& i) { i.relocs[2].value = 2; }, {}, "invalid relocation"},
        {"data addend 4095", 1, [](Image& i) { i.relocs[2].addend = 4095; }, {}, nullptr},
        {"data addend 4096", 1, [](Image& i) { i.relocs[2].addend = 4096; }, {}, "invalid relocation"},
        {"payload short", 1, {}, [](auto& b) { b.pop_back(); }, "wrong image payload length"},
        {"payload long", 1, {}, [](auto& b) { b.push_back(0); }, "wrong image payload length"},
    };
}

} // namespace

// Every rule gives its own line on standard error and exit 1; valid images pass.
TEST(RuntimeBootImage, ValidationRulesThroughKelProbe) {
    ScratchDir dir;
    // The probe reads the content profile before it opens the image. Without a good one every case
    // would fail for that reason and never reach validation.
    write_good_profile(dir);
    for (const ValidationCase& c : validation_cases()) {
        SCOPED_TRACE(c.name);
        Image image = base_image(c.version);
        // Calling an empty std::function throws, so a case without an edit has to be skipped here,
        // and likewise for cut.
        if (c.change) {
            c.change(image);
        }
        std::vector<uint8_t> bytes = bootimage::write(image);
        if (c.cut) {
            c.cut(bytes);
        }
        dir.write("boot.bin", std::vector<unsigned char>(bytes.begin(), bytes.end()));
        const ProbeResult result = run_probe({dir.file("boot.bin"), "--map-only"});
        if (c.message == nullptr) {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_EQ(result.err.find("PROBE_ERROR"), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.exit_code, 1);
            // Slashes and parentheses in the message are escaped before it becomes part of the
            // pattern, so "init/TLS" turns into "init\/TLS". The errno value is left open because
            // a validation rule need not come from a failed system call.
            const std::regex line("PROBE_ERROR: " + std::regex_replace(std::string(c.message), std::regex(R"([/()])"), R"(\$&)") +
                                  R"( \(errno -?\d+\)\n)");
            // regex_match has to cover the whole of standard error, so a second message or any
            // other output fails the case too.
            EXPECT_TRUE(std::regex_match(result.err, line)) << result.err;
            EXPECT_EQ(result.out.find("Mapped eboot"), std::string::npos);
        }
    }
}

// The largest tables the format allows are accepted; one more of any is refused above.
TEST(RuntimeBootImage, TablesAtTheirLimitsAreAccepted) {
    Image image;
    // One page for each of the 64 segments, so that they can lie side by side without sharing a
    // page.
    image.payload.assign(64 * 0x1000, 0);
    image.payload[0] = 0xC3;
    for (uint64_t i = 0; i < 64; ++i) {
        image.segments.push_back({i * 0x1000, 0x1000, i == 0 ? uint64_t(5) : uint64_t(6)});
    }
    image.imports.assign(10000, bootimage::identity("sceKernelUsleep"));
    // A million identical rows are enough, since repeated targets are accepted. Their value 9999
    // is the last valid index into the 10000 imports, and 0x1000 is the start of the second
    // segment.
    image.relocs.assign(1000000, {0x1000, bootimage::DATA_IMPORT, 9999, 0});
    BootImage boot;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(read_back(image, &boot, &payload));
    EXPECT_EQ(boot.segment_count, 64u);
    EXPECT_EQ(boot.import_count, 10000u);
    EXPECT_EQ(boot.relocation_count, 1000000u);
    // Looking at the last row shows that the table was read to its end and not only counted.
    EXPECT_EQ(boot.relocations[999999].value, 9999u);
    boot_free(&boot);
}
