/*
 * Parses a prepared boot image from a stream into a BootImage and checks each number before it
 * serves as a size or an index. The magic picks version 1 or 2, the counts size the tables, and
 * the tables then follow in a fixed order. The stream is only read forwards, so the order of the
 * calls in boot_read is the file format itself. Offsets in the module and binding tables can be
 * checked against segments only once the segments are read, which is why check_mappings runs
 * between two table reads. The payload comes last, through boot_read_payload on the same stream.
 */
#include "boot_image.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "runtime.h"

namespace {

constexpr uint64_t PAGE = 4096;

// Builds the value from the last byte down to the first, so the file is little-endian whatever the
// host is: bytes 01 02 followed by six zeros give 0x201.
uint64_t read64(FILE* file) {
    uint8_t bytes[8];
    if (std::fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes)) {
        fail("truncated metadata");
    }
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Rounds the size, not the address, up to whole pages, so the address must already be
// page-aligned. At address 0x1000 a size of 1 ends at 0x2000 and a size of 0x1001 ends at 0x3000.
uint64_t page_end(uint64_t address, uint64_t size) {
    return address + ((size + PAGE - 1) & ~(PAGE - 1));
}

bool name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' ||
           c == '+' || c == '-' || c == '_';
}

void read_modules(FILE* file, BootImage* boot) {
    for (uint64_t i = 0; i < boot->module_count; ++i) {
        GuestModule& m = boot->modules[i];
        m.base = read64(file);
        m.size = read64(file);
        m.init = read64(file);
        m.tls_address = read64(file);
        m.tls_filesz = read64(file);
        m.tls_memsz = read64(file);
        m.tls_align = read64(file);
        m.tls_id = read64(file);
        // The base is tested first, so the subtraction cannot wrap, and no sum of base and size is
        // formed that could overflow. TLS ids count from one in table order: the module at index 0
        // must carry id 1. The single-bit test also refuses an alignment of zero.
        if (m.base >= boot->image_size || m.size == 0 || m.size > boot->image_size - m.base ||
            m.tls_id != i + 1 || m.tls_memsz < m.tls_filesz || m.tls_memsz > BOOT_MAX_TLS_SIZE ||
            m.tls_align > BOOT_MAX_TLS_ALIGN || !std::has_single_bit(m.tls_align)) {
            fail("invalid module metadata");
        }
    }
}

void read_bindings(FILE* file, BootImage* boot) {
    for (uint64_t i = 0; i < boot->binding_count; ++i) {
        const uint64_t import = read64(file);
        const uint64_t offset = read64(file);
        const uint64_t kind = read64(file);
        // The import index is checked before it is used on binding_kind, so the order of these
        // tests matters. The last one refuses a second binding for the same import.
        if (import >= boot->import_count || offset >= boot->image_size ||
            (kind != BINDING_FUNCTION && kind != BINDING_DATA) ||
            boot->binding_kind[import] != BINDING_NONE) {
            fail("invalid native binding");
        }
        // The offset is so far known only to lie inside the image. Whether a segment covers it is
        // settled in check_mappings.
        boot->binding_offset[import] = offset;
        boot->binding_kind[import] = kind;
    }
}

void read_segments(FILE* file, BootImage* boot) {
    for (uint64_t i = 0; i < boot->segment_count; ++i) {
        Segment& s = boot->segments[i];
        s.address = read64(file);
        s.size = read64(file);
        s.flags = read64(file);
        // An address equal to the image size passes the first test but leaves no room, so the
        // required nonzero size then fails. Flags above 7 would hold bits other than execute,
        // write and read.
        if (s.address > boot->image_size || s.size == 0 || s.size > boot->image_size - s.address ||
            s.address % PAGE != 0 || s.flags > 7) {
            fail("invalid segment");
        }
        // Protections are set per page, so two segments must never share a page.
        for (uint64_t j = 0; j < i; ++j) {
            const Segment& o = boot->segments[j];
            // Compares half-open page ranges with each earlier segment. A segment at 0 of size
            // 0x1001 occupies pages up to 0x2000, so another at 0x1000 is refused while one at
            // 0x2000 is accepted.
            if (s.address < page_end(o.address, o.size) && o.address < page_end(s.address, s.size)) {
                fail("overlapping segment pages");
            }
        }
    }
}

void check_mappings(const BootImage* boot) {
    if (!boot_mapped(boot, boot->entry, 1, true)) {
        fail("entry is not executable");
    }
    // Version 1 has no procparam, modules or bindings; those fields are still zero from the memset
    // in boot_read.
    if (boot->version != 2) {
        return;
    }
    if (!boot_mapped(boot, boot->procparam, BOOT_PROCPARAM_SIZE, false)) {
        fail("invalid procparam");
    }
    for (uint64_t i = 0; i < boot->module_count; ++i) {
        const GuestModule& m = boot->modules[i];
        // NO_INIT marks a module without an init function. The TLS range is checked for its full
        // memory size, not just the part with file data; a size of zero still needs an address
        // within a segment or at its end.
        if ((m.init != NO_INIT && !boot_mapped(boot, m.init, 1, true)) ||
            !boot_mapped(boot, m.tls_address, m.tls_memsz, false)) {
            fail("invalid module init/TLS mapping");
        }
    }
    for (uint64_t i = 0; i < boot->import_count; ++i) {
        const uint64_t kind = boot->binding_kind[i];
        // A function must start in an executable segment, while data may start in any. Only the
        // first byte is checked, since a binding carries no size.
        if (kind != BINDING_NONE && !boot_mapped(boot, boot->binding_offset[i], 1, kind == BINDING_FUNCTION)) {
            fail("invalid native binding mapping");
        }
    }
}

void read_names(FILE* file, BootImage* boot) {
    if (boot->import_count != 0 &&
        std::fread(boot->names, IMPORT_NAME_BYTES, boot->import_count, file) != boot->import_count) {
        fail("truncated import names");
    }
    for (uint64_t i = 0; i < boot->import_count; ++i) {
        const char* row = boot->names[i];
        // The terminator has to be found inside the row, or the loop below would run on into the
        // next name.
        const void* terminator = std::memchr(row, 0, IMPORT_NAME_BYTES);
        if (row[0] == '\0' || terminator == nullptr) {
            fail("invalid import name");
        }
        for (const char* c = row; *c != '\0'; ++c) {
            if (!name_character(*c)) {
                fail("unexpected import spelling");
            }
        }
    }
}

void read_relocations(FILE* file, BootImage* boot) {
    for (uint64_t i = 0; i < boot->relocation_count; ++i) {
        Reloc& r = boot->relocations[i];
        r.target = read64(file);
        r.kind = read64(file);
        r.value = read64(file);
        r.addend = read64(file);
        bool valid = boot_mapped(boot, r.target, 8, false);
        // The kind decides what the value means: an image offset for RELOC_IMAGE, an index into
        // the import tables for the other two. Only data imports may carry an addend.
        switch (r.kind) {
        case RELOC_IMAGE:
            valid = valid && r.value < boot->image_size && r.addend == 0;
            break;
        case RELOC_FUNCTION_IMPORT:
            valid = valid && r.value < boot->import_count && r.addend == 0;
            break;
        case RELOC_DATA_IMPORT:
            valid = valid && r.value < boot->import_count && r.addend <= BOOT_MAX_RELOC_ADDEND;
            break;
        default:
            valid = false;
        }
        if (!valid) {
            fail("invalid relocation");
        }
    }
}

} // namespace

// The range must fit into a single segment; two adjacent ones are not joined. With a segment at
// 0x1000 of size 0x100, 8 bytes at 0x10f8 fit exactly (0xf8 <= 0xf8), and at 0x10f9 they do not.
bool boot_mapped(const BootImage* boot, uint64_t offset, uint64_t bytes, bool executable) {
    for (uint64_t i = 0; i < boot->segment_count; ++i) {
        const Segment& s = boot->segments[i];
        if (executable && (s.flags & SEGMENT_EXECUTE) == 0) {
            continue;
        }
        // Written without `offset + bytes` so that offsets near 2^64 cannot wrap into a segment.
        if (offset >= s.address && bytes <= s.size && offset - s.address <= s.size - bytes) {
            return true;
        }
    }
    return false;
}

void boot_read(FILE* file, BootImage* boot) {
    // Version 1 depends on these zeros: its module and binding counts are never read, so the loops
    // over them do nothing.
    std::memset(boot, 0, sizeof(*boot));
    char magic[8];
    if (std::fread(magic, 1, sizeof(magic), file) != sizeof(magic)) {
        fail("bad boot magic");
    }
    if (std::memcmp(magic, "KELPRB01", 8) == 0) {
        boot->version = 1;
    } else if (std::memcmp(magic, "KELPRB02", 8) == 0) {
        boot->version = 2;
    } else {
        fail("bad boot magic");
    }

    boot->image_size = read64(file);
    boot->entry = read64(file);
    boot->segment_count = read64(file);
    boot->relocation_count = read64(file);
    boot->import_count = read64(file);
    // These limits must hold before the counts are used for allocations and loops below.
    if (boot->image_size == 0 || boot->image_size > BOOT_MAX_IMAGE_SIZE || boot->segment_count == 0 ||
        boot->segment_count > BOOT_MAX_SEGMENTS || boot->relocation_count > BOOT_MAX_RELOCATIONS ||
        boot->import_count > BOOT_MAX_IMPORTS) {
        fail("metadata limits exceeded");
    }
    if (boot->version == 2) {
        boot->module_count = read64(file);
        boot->binding_count = read64(file);
        boot->procparam = read64(file);
        if (boot->module_count == 0 || boot->module_count > BOOT_MAX_MODULES ||
            boot->binding_count > boot->import_count) {
            fail("invalid module/binding count");
        }
    }

    // Both binding tables have one entry per import, not per binding, so they are looked up by
    // import index and unbound imports keep BINDING_NONE.
    boot->binding_offset = static_cast<uint64_t*>(checked_calloc(boot->import_count, sizeof(uint64_t)));
    boot->binding_kind = static_cast<uint64_t*>(checked_calloc(boot->import_count, sizeof(uint64_t)));
    boot->segments = static_cast<Segment*>(checked_calloc(boot->segment_count, sizeof(Segment)));
    boot->relocations = static_cast<Reloc*>(checked_calloc(boot->relocation_count, sizeof(Reloc)));
    boot->names = static_cast<ImportName*>(checked_calloc(boot->import_count, IMPORT_NAME_BYTES));

    read_modules(file, boot);
    read_bindings(file, boot);
    read_segments(file, boot);
    check_mappings(boot);
    read_names(file, boot);
    read_relocations(file, boot);
}

void boot_read_payload(FILE* file, uint8_t* destination, uint64_t size) {
    if (std::fread(destination, 1, size, file) != size || std::fgetc(file) != EOF) {
        fail("wrong image payload length");
    }
}

void boot_free(BootImage* boot) {
    std::free(boot->binding_offset);
    std::free(boot->binding_kind);
    std::free(boot->segments);
    std::free(boot->relocations);
    std::free(boot->names);
    // Cleared pointers make a second call harmless. The counts keep their values, so the tables
    // must not be walked after this.
    boot->binding_offset = nullptr;
    boot->binding_kind = nullptr;
    boot->segments = nullptr;
    boot->relocations = nullptr;
    boot->names = nullptr;
}
