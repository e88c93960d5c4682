#pragma once

// Host-made parts of a guest program's source: its shaders and descriptor templates as C arrays,
// and the command-buffer helpers every drawing guest writes its packets with.

#include <cstring>
#include <string>
#include <vector>

#include "tools/gcn/guest_arrays.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"

namespace gnm_test {

// The shader and descriptor arrays come from the shared GCN test tools.
using KelTest::Gcn::DescriptorArray;
using KelTest::Gcn::ShaderArray;

// Packets appended to `dcb` at `n`: register writes, a 64 x 64 RGBA8 target with the viewport over
// it, and the read-back of that target into a buffer by the `reader` kernel through the `tsharp`
// and `vsharp` templates; the guest defines those five names before this text.
inline constexpr char draw_helpers[] = R"(
#define SIZE 64
__attribute__((unused)) static void set_regs(unsigned int opcode, unsigned int reg,
                                             const unsigned int* values, unsigned int count) {
    dcb[n++] = 0xC0000000u | (opcode << 8) | (count << 16);
    dcb[n++] = reg;
    for (unsigned int i = 0; i < count; ++i) dcb[n++] = values[i];
}
#define CONTEXT(reg, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    set_regs(0x69, (reg) - 0xA000, v, sizeof(v) / 4); } while (0)
#define SH(reg, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    set_regs(0x76, (reg) - 0x2C00, v, sizeof(v) / 4); } while (0)
#define UCONFIG(reg, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    set_regs(0x79, (reg) - 0xC000, v, sizeof(v) / 4); } while (0)
/* A packet whose body is the given words, with no register offset. */
#define PACKET(opcode, ...) do { const unsigned int v[] = {__VA_ARGS__}; \
    dcb[n++] = 0xC0000000u | ((opcode) << 8) | ((sizeof(v) / 4 - 1) << 16); \
    for (unsigned int i = 0; i < sizeof(v) / 4; ++i) dcb[n++] = v[i]; } while (0)
__attribute__((unused)) static unsigned int f32(float f) {
    unsigned int u;
    __builtin_memcpy(&u, &f, 4);
    return u;
}
/* The buffer descriptor template `base` at `at` with `records` in word 2. */
__attribute__((unused)) static void sharp_at(unsigned int* words, const unsigned int* base,
                                             const void* at, unsigned int records) {
    const unsigned long a = (unsigned long)at;
    for (unsigned int i = 0; i < 4; ++i) words[i] = base[i];
    words[0] = (unsigned int)a;
    words[1] |= (unsigned int)(a >> 32) & 0xFFF;
    words[2] = records;
}
/* Colour target 0 over `rt`: 64 x 64 RGBA8 unorm, linear; viewport 0 over it, scissors open. */
__attribute__((unused)) static void target_state(const void* rt) {
    const unsigned long a = (unsigned long)rt;
    CONTEXT(0xA318, (unsigned int)(a >> 8), SIZE / 8 - 1, SIZE * SIZE / 64 - 1, 0, 10u << 2, 8u);
    CONTEXT(0xA08E, 0xFu);
    CONTEXT(0xA202, 0x00CC0010u);
    CONTEXT(0xA10F, f32(32.0f), f32(32.0f), f32(32.0f), f32(32.0f), f32(1.0f), f32(0.0f));
    CONTEXT(0xA206, 0x3Fu);
    CONTEXT(0xA00C, 0u, 0x40004000u);
    CONTEXT(0xA081, 0u, 0x40004000u);
    CONTEXT(0xA090, 0u, 0x40004000u);
    CONTEXT(0xA094, 0u, 0x40004000u);
}
/* The reader: workgroup y copies row y of the target, as an image, into `output`; then the fence
   at the end of the pipe. */
__attribute__((unused)) static void read_back(const void* rt, unsigned int* output_words,
                                              volatile unsigned int* fence) {
    const unsigned long a = (unsigned long)rt, pgm = (unsigned long)reader >> 8;
    unsigned int user[12];
    for (unsigned int i = 0; i < 8; ++i) user[i] = tsharp[i];
    sharp_at(user + 8, vsharp, output_words, SIZE * SIZE * 4);
    user[0] = (unsigned int)(a >> 8);
    user[1] |= (unsigned int)(a >> 40) & 0x3F;
    SH(0x2E07, SIZE, 1, 1);
    SH(0x2E0C, (unsigned int)pgm, (unsigned int)(pgm >> 32));
    SH(0x2E12, 0x2f0040u, (12u << 1) | (1u << 7));
    set_regs(0x76, 0x240, user, 12);
    n = dispatch_then_fence(dcb, n, SIZE, fence);
}
)";

} // namespace gnm_test
