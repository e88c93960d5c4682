// Graffiti: the game's spray-can script functions and pad button tests tell the pad emulation that
// graffiti is being drawn, so that the mouse can paint with the simulated motion controller.
#include <xmmintrin.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "native/patch.h"
#include "services/pad.h"

namespace kel::native {

namespace {

using ScriptFunction = __m128 (*)(void*);
using ButtonTest = std::uint64_t (*)(void*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, float);

// A script function to intercept. `function` and `slot` are offsets from the image base, and
// `slot` is where the game keeps the pointer to it. `original` is null until InstallGraffiti fills
// it.
struct Entry {
    std::uint64_t function;
    std::uint64_t slot;
    const char* name;
    ScriptFunction original;
};
// Like Entry, but for a button test: its slot has no name to verify, and `name` serves only the
// log line.
struct Query {
    std::uint64_t function;
    std::uint64_t slot;
    const char* name;
    ButtonTest original;
};

Entry entries[2] = {{0x24E020, 0xD3A5D0, "GYRO_RETICLE_POS", nullptr}, {0x24E060, 0xD3A690, "GYRO_Y_AXIS", nullptr}};
Query queries[2] = {{0x248B40, 0xCDDF70, "pressed", nullptr}, {0x248AD0, 0xCDDF78, "down", nullptr}};
// One flag per button test, so each reports its first shake request once.
std::atomic<bool> shake_reported[2];

constexpr std::uint64_t kShake = 0x1000000;
constexpr std::uint64_t kPrologue = 24;

// Subtracts rather than adds, so a huge size or offset cannot wrap and pass.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t image_size) {
    return offset <= image_size && size <= image_size - offset;
}

std::uint64_t read_u64(std::uint64_t address) {
    std::uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
    return value;
}

bool prologue_matches(std::uint64_t base, std::uint64_t image_size, std::uint64_t function, std::uint64_t hash) {
    // The bounds test comes first, so nothing outside the image is hashed.
    return inside(function, kPrologue, image_size) && CodeHash(reinterpret_cast<const void*>(base + function), kPrologue) == hash;
}

// The name pointer 32 bytes after the slot points into the image at exactly `name`.
bool name_matches(std::uint64_t base, std::uint64_t image_size, std::uint64_t slot, const char* name) {
    const std::uint64_t pointer = read_u64(base + slot + 32);
    // The length includes the terminator, so a longer name that merely begins with the expected
    // one does not match.
    const std::uint64_t length = std::strlen(name) + 1;
    return pointer >= base && inside(pointer - base, length, image_size) &&
           std::memcmp(reinterpret_cast<const void*>(pointer), name, length) == 0;
}

// The game calls through a plain pointer with no room for extra context, so the table index is a
// template argument and each entry gets its own function. The argument and result pass through
// unchanged.
template <int N>
__m128 Hook(void* argument) {
    pad_graffiti_seen();
    return entries[N].original(argument);
}

template <int N>
std::uint64_t Button(void* pad, std::uint64_t mask, std::uint64_t a, std::uint64_t b, std::uint64_t c, float f) {
    // Only a mask containing the shake bit counts as drawing; other button queries go straight to
    // the original.
    if ((mask & kShake) != 0) {
        // The exchange answers the old value, so even with several threads only one prints.
        if (!shake_reported[N].exchange(true)) {
            std::fprintf(stderr, "GRAFFITI shake asked (%s)\n", queries[N].name);
        }
        pad_graffiti_seen();
    }
    return queries[N].original(pad, mask, a, b, c, f);
}

bool write_pointer(std::uint64_t base, std::uint64_t slot, const void* target) {
    const std::uint64_t value = reinterpret_cast<std::uint64_t>(target);
    return WriteCode(base, slot, &value, sizeof(value));
}

} // namespace

// Answers 1 when installed, 0 when a check fails, and -1 when a pointer write fails. All checks
// come before the first write, so an answer of 0 leaves the image unchanged.
int InstallGraffiti(std::uint64_t base, std::uint64_t image_size, const Digests& digests) {
    for (int i = 0; i < 2; ++i) {
        const Entry& entry = entries[i];
        // 40 bytes cover the function pointer at 0 and the name pointer at 32 to 39.
        if (!inside(entry.slot, 40, image_size) ||
            !prologue_matches(base, image_size, entry.function, digests.graffiti_entries[i])) {
            std::fprintf(stderr, "GRAFFITI disabled: eboot function identity mismatch\n");
            return 0;
        }
        // The slot holds an absolute address, so the image's pointers must already be relocated to
        // `base` when this runs.
        if (read_u64(base + entry.slot) != base + entry.function || !name_matches(base, image_size, entry.slot, entry.name)) {
            std::fprintf(stderr, "GRAFFITI disabled: script table mismatch\n");
            return 0;
        }
    }
    for (int i = 0; i < 2; ++i) {
        const Query& query = queries[i];
        if (!inside(query.slot, 8, image_size) || read_u64(base + query.slot) != base + query.function ||
            !prologue_matches(base, image_size, query.function, digests.graffiti_queries[i])) {
            std::fprintf(stderr, "GRAFFITI disabled: pad button test mismatch\n");
            return 0;
        }
    }
    // The originals are saved before any slot is replaced, because a hook may be called as soon as
    // its pointer is written and would otherwise call null.
    for (Entry& entry : entries) {
        entry.original = reinterpret_cast<ScriptFunction>(read_u64(base + entry.slot));
    }
    for (Query& query : queries) {
        query.original = reinterpret_cast<ButtonTest>(read_u64(base + query.slot));
    }
    // Stops at the first failed write, so slots written before it keep their hooks, which still
    // forward to the saved originals.
    if (!write_pointer(base, entries[0].slot, reinterpret_cast<const void*>(&Hook<0>)) ||
        !write_pointer(base, entries[1].slot, reinterpret_cast<const void*>(&Hook<1>)) ||
        !write_pointer(base, queries[0].slot, reinterpret_cast<const void*>(&Button<0>)) ||
        !write_pointer(base, queries[1].slot, reinterpret_cast<const void*>(&Button<1>))) {
        return -1;
    }
    std::fprintf(stderr, "GRAFFITI stencil detection installed\n");
    return 1;
}

} // namespace kel::native
