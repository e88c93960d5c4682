#include "gpu/native_passes.h"

#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>


namespace kel::native_passes {

struct CommandBuffer;

void* original{};
void* screen_scissor_original{};
void* generic_scissor_original{};

namespace {

using DrawIndexFn = u64 (*)(CommandBuffer*, u32, u64, u32);
using SetterFn = u64 (*)(CommandBuffer*, u64, u64, u64, u64, u64);

constexpr size_t TrampolineSize = PrologueSize + 6 + 8;

// The hooks hand every call on unchanged; DrawIndex's is a tail call so no frame of ours stays on
// the game's stack.
u64 DrawIndexHook(CommandBuffer* dcb, u32 count, u64 index_address, u32 flags) {
    return reinterpret_cast<DrawIndexFn>(original)(dcb, count, index_address, flags);
}

template <void** original_fn>
u64 SetterHook(CommandBuffer* dcb, u64 a, u64 b, u64 c, u64 d, u64 e) {
    return reinterpret_cast<SetterFn>(*original_fn)(dcb, a, b, c, d, e);
}

// Reads the site through the kernel so that an address the image does not reach is a refusal,
// not a fault.
bool ReadSite(u64 site, u8* out) {
    iovec local{out, PrologueSize};
    iovec remote{reinterpret_cast<void*>(site), PrologueSize};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) ==
           static_cast<ssize_t>(PrologueSize);
}

// Redirects the function at base + offset to `hook` and returns where its original prologue now
// runs, or null when the site does not hold `prologue` or cannot be patched. Neither the
// trampoline nor the site is ever writable and executable at once.
void* Patch(u64 base, u64 offset, const std::array<u8, PrologueSize>& prologue, void* hook) {
    const u64 site = base + offset;
    u8 found[PrologueSize];
    if (!ReadSite(site, found) || std::memcmp(found, prologue.data(), PrologueSize) != 0) {
        return nullptr;
    }
    const long page = sysconf(_SC_PAGESIZE);
    void* mapped = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED || mapped == nullptr) {
        return nullptr;
    }
    auto* trampoline = static_cast<u8*>(mapped);
    const u64 resume = site + PrologueSize;
    std::memcpy(trampoline, prologue.data(), PrologueSize);
    const u8 jump[6] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00}; // jmp [rip + 0]
    std::memcpy(trampoline + PrologueSize, jump, sizeof(jump));
    std::memcpy(trampoline + PrologueSize + sizeof(jump), &resume, sizeof(resume));
    static_assert(TrampolineSize == 28);
    if (mprotect(mapped, static_cast<size_t>(page), PROT_READ | PROT_EXEC) != 0) {
        munmap(mapped, static_cast<size_t>(page));
        return nullptr;
    }

    // The 14 bytes may straddle a page boundary: both pages are opened for the write.
    const u64 mask = ~static_cast<u64>(page - 1);
    const u64 first_page = site & mask;
    const u64 range = ((site + PrologueSize - 1) & mask) + static_cast<u64>(page) - first_page;
    auto* code = reinterpret_cast<void*>(first_page);
    if (mprotect(code, range, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapped, static_cast<size_t>(page));
        return nullptr;
    }
    u8 patch[PrologueSize] = {0x48, 0xB8};              // mov rax, imm64
    const u64 target = reinterpret_cast<u64>(hook);
    std::memcpy(patch + 2, &target, sizeof(target));
    const u8 tail[4] = {0xFF, 0xE0, 0x90, 0x90};         // jmp rax; nop; nop
    std::memcpy(patch + 10, tail, sizeof(tail));
    auto* bytes = reinterpret_cast<u8*>(site);
    std::memcpy(bytes, patch, 8);
    std::memcpy(bytes + 6, patch + 6, 8);
    mprotect(code, range, PROT_READ | PROT_EXEC);
    return mapped;
}

} // namespace

int PatchSites(u64 image_base) {
    original = Patch(image_base, DrawIndexOffset, DrawIndexPrologue,
                     reinterpret_cast<void*>(&DrawIndexHook));
    std::fprintf(stderr, "NATIVE_PASSES %s at eboot+0x%llx\n", original ? "installed" : "refused",
                 static_cast<unsigned long long>(DrawIndexOffset));
    screen_scissor_original =
        Patch(image_base, ScreenScissorOffset, SetterPrologue,
              reinterpret_cast<void*>(&SetterHook<&screen_scissor_original>));
    generic_scissor_original =
        Patch(image_base, GenericScissorOffset, SetterPrologue,
              reinterpret_cast<void*>(&SetterHook<&generic_scissor_original>));
    std::fprintf(stderr, "NATIVE_PASSES scissor setters screen=%d generic=%d\n",
                 screen_scissor_original ? 1 : 0, generic_scissor_original ? 1 : 0);
    return original ? 1 : -1;
}

int Install(u64 image_base) {
    return Enabled() ? PatchSites(image_base) : 0;
}

} // namespace kel::native_passes
