/*
 * Creates the shared file for the guest image and maps it twice: a writable shadow view wherever
 * the kernel likes, and a guest view at the first free low address. The bases and length are
 * published only when both views exist, and memory_register_image depends on them.
 */
#include <sys/mman.h>
#include <unistd.h>

#include "memory.h"
#include "memory_state.h"

namespace {

constexpr uint64_t FILE_GRANULE = 0x10000;
constexpr uint64_t LOW_START = 0x10000000;
constexpr uint64_t LOW_STEP = 0x1000000;
constexpr uint64_t IMAGE_LIMIT = 0xEFFFFFFF;

} // namespace

uint8_t* memory_allocate_image(uint64_t image_size) {
    // Rounds up by masking, which needs a power of two: 0x12345 becomes 0x20000.
    const uint64_t length = (image_size + FILE_GRANULE - 1) & ~(FILE_GRANULE - 1);
    void* shadow = nullptr;
    const int file = memory_shared_file("kel-image", length, &shadow);
    if (file < 0) {
        return nullptr;
    }
    uint8_t* base = nullptr;
    for (uint64_t address = LOW_START; address + length <= IMAGE_LIMIT; address += LOW_STEP) {
        void* wanted = reinterpret_cast<void*>(address);
        void* placed = mmap(wanted, length, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED | MAP_FIXED_NOREPLACE,
                            file, 0);
        if (placed == wanted) {
            base = static_cast<uint8_t*>(placed);
            break;
        }
        // Kernels without no-replace placement treat the address as a hint.
        if (placed != MAP_FAILED) {
            munmap(placed, length);
        }
    }
    // Both views keep the file alive without its descriptor.
    close(file);
    if (base == nullptr) {
        munmap(shadow, length);
        return nullptr;
    }
    memory_image_base = base;
    memory_image_shadow = static_cast<uint8_t*>(shadow);
    memory_image_length = length;
    return base;
}

uint64_t memory_image_view_size() {
    return memory_image_length;
}
