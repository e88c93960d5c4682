/*
 * Checks and overwrites code in the loaded game image, and runs the installers that decide what to
 * change. An installer compares regions through RegionsMatch and CodeHash, then writes through
 * WriteCode, directly or by way of the thunk and call helpers. WriteCode cuts a write into pieces
 * of one page, looks up each page's protection and restores it after the copy. Nothing is rolled
 * back: a failure leaves earlier writes in place, and InstallAll hands the negative result to its
 * caller.
 */
#include "native/patch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kel::native {

// The rows follow the field order of Digests. The installers pass the lengths 4, 6 and 3 to
// RegionsMatch as literals, so a change in the number of rows must be made there too.
const Digests kGameDigests{
    {{0x1EFF00, 1493, 0}, {0x1F0BE0, 1451, 0}, {0x1F2A60, 251, 0}, {0x1F2B60, 251, 0}},
    {{0x580140, 1076, 0},
     {0x580580, 193, 0},
     {0x580E80, 566, 0},
     {0x5810C0, 175, 0},
     {0x580641, 15, 0},
     {0xAE4464, 4, 0}},
    {{0x14D6F0, 1440, 0}, {0x14E936, 41, 0}, {0x140641, 15, 0}},
    {0, 0},
    {0, 0},
};

namespace {

// The protection of the mapping that holds the address, from /proc/self/maps; false when none does.
bool page_protection(std::uint64_t address, int* protection) {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return false;
    }
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char permissions[5] = {};
        // The end address of a mapping is exclusive, so an address equal to it belongs to a later
        // line.
        if (std::sscanf(line, "%llx-%llx %4s", &start, &end, permissions) != 3 || address < start ||
            address >= end) {
            continue;
        }
        *protection = (permissions[0] == 'r' ? PROT_READ : 0) | (permissions[1] == 'w' ? PROT_WRITE : 0) |
                      (permissions[2] == 'x' ? PROT_EXEC : 0);
        found = true;
    }
    std::fclose(maps);
    return found;
}

// The bytes must lie within the one page given, since no other page has its protection looked up
// or changed.
bool write_page(std::uint64_t page, std::uint64_t page_size, std::uint64_t address, const std::uint8_t* bytes,
                std::size_t size) {
    int protection = 0;
    if (!page_protection(page, &protection)) {
        return false;
    }
    if (protection & PROT_WRITE) {
        std::memcpy(reinterpret_cast<void*>(address), bytes, size);
        return true;
    }
    void* start = reinterpret_cast<void*>(page);
    // Write access is added to the present rights instead of replacing them, so code on the same
    // page stays executable during the copy.
    if (mprotect(start, page_size, protection | PROT_WRITE) != 0) {
        return false;
    }
    std::memcpy(reinterpret_cast<void*>(address), bytes, size);
    // A failure to restore the protection also answers false, although the bytes are already
    // written.
    return mprotect(start, page_size, protection) == 0;
}

} // namespace

// FNV-1a mixes in the byte before it multiplies; swapping the two steps would give different
// digests. An empty range yields the start value.
std::uint64_t CodeHash(const void* bytes, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// Works page by page because neighbouring pages can have different protections. When a later page
// fails, the earlier ones keep their new bytes. A size of 0 writes nothing and succeeds.
bool WriteCode(std::uint64_t base, std::uint64_t offset, const void* bytes, std::size_t size) {
    const std::uint64_t page_size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const auto* source = static_cast<const std::uint8_t*>(bytes);
    std::uint64_t address = base + offset;
    const std::uint64_t end = address + size;
    while (address < end) {
        const std::uint64_t page = address & ~(page_size - 1);
        // With 4096-byte pages, five bytes at 0x1FFE are written as two bytes up to 0x2000 and
        // then three more.
        const std::uint64_t chunk_end = page + page_size < end ? page + page_size : end;
        if (!write_page(page, page_size, address, source, chunk_end - address)) {
            return false;
        }
        source += chunk_end - address;
        address = chunk_end;
    }
    return true;
}

bool RegionsMatch(std::uint64_t base, std::uint64_t image_size, const Region* regions, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const Region& region = regions[i];
        // The range tests come before the hash so that it reads only inside the image, and the
        // first of them keeps the subtraction from wrapping. A region that ends exactly at the
        // image end is refused: at 0xFF0 with size 0x10 in an image of 0x1000, 0x10 >= 0x10 holds.
        if (region.at > image_size || region.size >= image_size - region.at ||
            CodeHash(reinterpret_cast<const void*>(base + region.at), region.size) != region.hash) {
            return false;
        }
    }
    return true;
}

// The jump overwrites RAX but leaves the stack and the argument registers alone, so the target
// receives the caller's arguments and returns straight to the caller.
bool WriteJumpThunk(std::uint64_t base, std::uint64_t offset, const void* target) {
    // mov rax, imm64; jmp rax
    std::uint8_t thunk[12] = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xE0};
    const std::uint64_t address = reinterpret_cast<std::uint64_t>(target);
    std::memcpy(thunk + 2, &address, sizeof(address));
    return WriteCode(base, offset, thunk, sizeof(thunk));
}

bool WriteRelativeCall(std::uint64_t base, std::uint64_t site, std::uint64_t target) {
    std::uint8_t call[5] = {0xE8};
    // The displacement counts from the end of the five-byte call, and the base cancels out. For
    // mouse look it is 0x140641 - 0x14E95F = -0xE31E. Target and site must lie within the signed
    // 32-bit range.
    const std::int32_t displacement = static_cast<std::int32_t>(target - (site + 5));
    std::memcpy(call + 1, &displacement, sizeof(displacement));
    return WriteCode(base, site, call, sizeof(call));
}

int InstallAll(std::uint64_t base, std::uint64_t image_size, const Digests& digests) {
    using Installer = int (*)(std::uint64_t, std::uint64_t, const Digests&);
    // The last two installers take no digests, so lambdas fit them to the common signature.
    static constexpr Installer kInstallers[] = {
        InstallUltrawide, InstallMouseLook, InstallGraffiti,
        [](std::uint64_t b, std::uint64_t size, const Digests&) { return InstallPerfMode(b, size); },
        [](std::uint64_t b, std::uint64_t size, const Digests&) { return InstallSmaaTimer(b, size); }};
    int total = 0;
    for (const Installer install : kInstallers) {
        const int result = install(base, image_size, digests);
        // Patches installed before the refusal stay in the image.
        if (result < 0) {
            return result;
        }
        total += result;
    }
    return total;
}

} // namespace kel::native

int native_install_hooks(std::uint64_t base, std::uint64_t image_size) {
    return kel::native::InstallAll(base, image_size, kel::native::kGameDigests);
}

// Bound by name by the GPU library's FSR preparation: there is no output size apart from the render
// size, so it renders and presents at the render size.
extern "C" __attribute__((visibility("default"))) int kel_output_size(std::uint32_t* width, std::uint32_t* height) {
    if (width != nullptr) {
        *width = 0;
    }
    if (height != nullptr) {
        *height = 0;
    }
    return 0;
}
