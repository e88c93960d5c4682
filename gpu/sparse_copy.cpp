/*
 * Copies guest memory into a host buffer through a caller-supplied lookup: in one piece when the
 * whole range is backed together, otherwise in steps that end on 16 KiB boundaries, grow to larger
 * runs where the backing allows, and zero-fill holes.
 */
#include "gpu/sparse_copy.h"

#include <array>
#include <cstring>

namespace {

constexpr u64 PageSize = 16ULL << 10;
// Runs tried at a whole page, largest first, so that big backed blocks are copied in one piece.
constexpr std::array<u64, 4> Runs{4ULL << 20, 1ULL << 20, 256ULL << 10, 64ULL << 10};

} // namespace

void kel_copy_sparse(VAddr address, u8* dest, u64 size, KelBackingFn backing) {
    if (size == 0) {
        return;
    }
    if (const u8* whole = backing(address, size)) {
        std::memcpy(dest, whole, size);
        return;
    }
    while (size != 0) {
        // Cuts the first step short so that later ones start page-aligned: address 0x4100 with
        // 0x8000 bytes left takes 0x3F00 and continues at 0x8000.
        u64 part = std::min(PageSize - (address & (PageSize - 1)), size);
        const u8* source = backing(address, part);
        if (source == nullptr) {
            std::memset(dest, 0, part);
        } else {
            if (part == PageSize) {
                for (const u64 run : Runs) {
                    if (run > size) {
                        continue;
                    }
                    if (const u8* block = backing(address, run)) {
                        source = block;
                        part = run;
                        break;
                    }
                }
            }
            std::memcpy(dest, source, part);
        }
        address += part;
        dest += part;
        size -= part;
    }
}
