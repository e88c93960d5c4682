#pragma once
#include <cstdint>
#include <cstdio>

// Limits of the prepared boot image.
constexpr uint64_t BOOT_MAX_IMAGE_SIZE = 0x20000000;
constexpr uint64_t BOOT_MAX_SEGMENTS = 64;
constexpr uint64_t BOOT_MAX_RELOCATIONS = 1000000;
constexpr uint64_t BOOT_MAX_IMPORTS = 10000;
constexpr uint64_t BOOT_MAX_MODULES = 8;
constexpr uint64_t BOOT_MAX_TLS_SIZE = 0x100000;
constexpr uint64_t BOOT_MAX_TLS_ALIGN = 4096;
constexpr uint64_t BOOT_PROCPARAM_SIZE = 64;
constexpr uint64_t BOOT_MAX_RELOC_ADDEND = 4095;
constexpr size_t IMPORT_NAME_BYTES = 128;
constexpr uint64_t NO_INIT = ~uint64_t(0);

// Segment flag bits (the same bits as an ELF program header's).
enum : uint64_t { SEGMENT_EXECUTE = 1, SEGMENT_WRITE = 2, SEGMENT_READ = 4 };

// Relocation kinds.
enum : uint64_t { RELOC_IMAGE = 0, RELOC_FUNCTION_IMPORT = 1, RELOC_DATA_IMPORT = 2 };

// Native-binding kinds; 0 in the per-import table means "unbound".
enum : uint64_t { BINDING_NONE = 0, BINDING_FUNCTION = 1, BINDING_DATA = 2 };

struct GuestModule {
    uint64_t base;
    uint64_t size;
    uint64_t init;
    uint64_t tls_address;
    uint64_t tls_filesz;
    uint64_t tls_memsz;
    uint64_t tls_align;
    uint64_t tls_id;
};

struct Segment {
    uint64_t address;
    uint64_t size;
    uint64_t flags;
};

struct Reloc {
    uint64_t target;
    uint64_t kind;
    uint64_t value;
    uint64_t addend;
};

using ImportName = char[IMPORT_NAME_BYTES];

// Everything the header and tables of a boot image hold; the payload goes straight into guest memory.
struct BootImage {
    int version;
    uint64_t image_size;
    uint64_t entry;
    uint64_t segment_count;
    uint64_t relocation_count;
    uint64_t import_count;
    uint64_t module_count;
    uint64_t binding_count;
    uint64_t procparam;
    GuestModule modules[BOOT_MAX_MODULES];
    uint64_t* binding_offset; // per import
    uint64_t* binding_kind;   // per import, BINDING_NONE when unbound
    Segment* segments;
    Reloc* relocations;
    ImportName* names;
};

// Reads and validates the header and every table; any violation ends the process through `fail`.
void boot_read(FILE* file, BootImage* boot);

// Reads exactly `size` payload bytes and requires the end of the file right after them.
void boot_read_payload(FILE* file, uint8_t* destination, uint64_t size);

// True when one segment holds all `bytes` bytes at image offset `offset` (and is executable when asked).
bool boot_mapped(const BootImage* boot, uint64_t offset, uint64_t bytes, bool executable);

void boot_free(BootImage* boot);
