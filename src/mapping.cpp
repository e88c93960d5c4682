/*
 * Places the import areas in low memory, writes the relocated addresses into the image and sets
 * the final page protections. An import starts out pointing at its own slot in the trap or object
 * area; for version 2 images a native binding or a host answer can replace that address. The order
 * matters: the areas must exist before relocations are applied, and protection comes last because
 * relocation writes to the image. All of it works on the shared globals image, traps, objects and
 * import_count.
 */
#include "mapping.h"

#include <sys/mman.h>

#include <cstring>

#include "memory.h"
#include "probe_state.h"
#include "resolve.h"
#include "runtime.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t LOW_START = 0x10000000;
constexpr uint64_t LOW_END = 0xF0000000;
constexpr uint64_t LOW_STEP = 0x1000000;

uint64_t round_page(uint64_t size) {
    return (size + PAGE - 1) & ~(PAGE - 1);
}

void write64(uint64_t offset, uint64_t value) {
    // memcpy lets the target be unaligned. The offset is not checked here, so the boot data must
    // keep all eight bytes inside the image.
    std::memcpy(image + offset, &value, sizeof(value));
}

// The value a version-2 import relocation takes: its native binding, overridden by a host answer.
uint64_t bind_import(const BootImage* boot, const Reloc& r, uint64_t value, uint64_t wanted_kind) {
    const uint64_t kind = boot->binding_kind[r.value];
    if (kind != BINDING_NONE) {
        // Checked before the host is asked, so a mismatch stops the run even where a host answer
        // would have replaced the binding.
        if (kind != wanted_kind) {
            fail("native binding type mismatch");
        }
        value = reinterpret_cast<uint64_t>(image) + boot->binding_offset[r.value] + r.addend;
    }
    const uint64_t host = runtime_resolve(boot->names[r.value], wanted_kind == BINDING_DATA);
    if (host != 0) {
        value = host + r.addend;
    }
    return value;
}

} // namespace

uint8_t* low_allocate(uint64_t size, int protection) {
    // Without this test a huge size could wrap address + size and pass the loop's condition.
    if (size <= LOW_END - LOW_START) {
        // Tries one address every 16 MiB; a one-page request has 224 candidates, from 0x10000000
        // to 0xEF000000. All of them lie below 4 GiB.
        for (uint64_t address = LOW_START; address + size <= LOW_END; address += LOW_STEP) {
            void* wanted = reinterpret_cast<void*>(address);
            void* placed = mmap(wanted, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (placed == wanted) {
                return static_cast<uint8_t*>(placed);
            }
            // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
            // elsewhere, so such a mapping is undone.
            if (placed != MAP_FAILED) {
                munmap(placed, size);
            }
        }
    }
    fail("cannot allocate low guest address space");
}

uint64_t mapping_trap_bytes(uint64_t count) {
    // With no imports a page is still reserved, because mmap rejects a length of zero.
    return count == 0 ? PAGE : round_page(count * TRAP_SLOT_BYTES);
}

uint64_t mapping_object_bytes(uint64_t count) {
    return count == 0 ? PAGE : count * DATA_IMPORT_PAGE_BYTES;
}

void mapping_prepare_imports() {
    const uint64_t trap_bytes = mapping_trap_bytes(import_count);
    traps = low_allocate(trap_bytes, PROT_READ | PROT_WRITE);
    // Each slot: int3, then ud2, then int3 padding. The int3 reports the slot; ud2 stops a resumed one.
    std::memset(traps, 0xCC, trap_bytes);
    for (uint64_t i = 0; i < import_count; ++i) {
        traps[i * TRAP_SLOT_BYTES + 1] = 0x0F;
        traps[i * TRAP_SLOT_BYTES + 2] = 0x0B;
    }
    // No access at all, so touching a data import that was never bound faults inside the page
    // range of that import.
    objects = low_allocate(mapping_object_bytes(import_count), PROT_NONE);
}

void mapping_apply_relocations(const BootImage* boot) {
    const uint64_t base = reinterpret_cast<uint64_t>(image);
    for (uint64_t i = 0; i < boot->relocation_count; ++i) {
        const Reloc& r = boot->relocations[i];
        uint64_t value = 0;
        switch (r.kind) {
        case RELOC_IMAGE:
            value = base + r.value;
            break;
        case RELOC_FUNCTION_IMPORT:
            // The slot number is the import's index, so a trap address leads back to the import.
            // The addend is left out here, as it would point off the slot's start.
            value = reinterpret_cast<uint64_t>(traps) + TRAP_SLOT_BYTES * r.value;
            if (boot->version == 2) {
                value = bind_import(boot, r, value, BINDING_FUNCTION);
            }
            break;
        case RELOC_DATA_IMPORT:
            value = reinterpret_cast<uint64_t>(objects) + DATA_IMPORT_PAGE_BYTES * r.value + r.addend;
            if (boot->version == 2) {
                value = bind_import(boot, r, value, BINDING_DATA);
            }
            break;
        }
        write64(r.target, value);
    }
}

void mapping_protect(const BootImage* boot) {
    // The whole guest view, not just the image rounded to a page: the view's tail past the image
    // would otherwise stay writable and executable.
    if (mprotect(image, memory_image_view_size(), PROT_NONE) != 0) {
        fail("mprotect failed");
    }
    for (uint64_t i = 0; i < boot->segment_count; ++i) {
        const Segment& s = boot->segments[i];
        int protection = PROT_NONE;
        if (s.flags & SEGMENT_READ) {
            protection |= PROT_READ;
        }
        if (s.flags & SEGMENT_WRITE) {
            // Write access brings read access with it, since x86 pages cannot be writable without
            // being readable.
            protection |= PROT_READ | PROT_WRITE;
        }
        if (s.flags & SEGMENT_EXECUTE) {
            protection |= PROT_EXEC;
        }
        // A size of 0x1234 is rounded to 0x2000. mprotect rejects an address off a page boundary,
        // so segments must start on one; where two share a page, the later one decides its
        // protection.
        if (mprotect(image + s.address, round_page(s.size), protection) != 0) {
            fail("mprotect failed");
        }
    }
    // The slots were written through this mapping and now become executable and read-only. The
    // object area keeps its no-access protection.
    if (mprotect(traps, mapping_trap_bytes(import_count), PROT_READ | PROT_EXEC) != 0) {
        fail("mprotect failed");
    }
}
