/*
 * Checks the packet words written by the GNM command-buffer builders against tables of literal
 * dwords. GoldenCases pairs accepted calls with their span and expected output, and the first test
 * runs them on buffers filled with S, so skipped words and overruns both show. A second table
 * holds calls that must return -1 and leave such a buffer unchanged. The other tests cover
 * accepted flags, marker sizes, embedded shader programs and the default-state sequences. The
 * tests share constant input blocks, and the last one also changes the global sdk_version and puts
 * it back.
 */
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gnm/gnm_builders.h"
#include "gpu/gnm/gnm_driver.h"
#include "gpu/gnm/init_sequences.h"

namespace Libraries::GnmDriver {
namespace {

// Words a builder must leave as they were (filler payloads, unwritten marker bytes).
constexpr u32 S = 0xDEADBEEF;

struct Golden {
    const char* name;
    // Passed to the builder as its span and also the length `words` must have, so an entry whose
    // packets do not add up to the span fails before the builder runs.
    u32 size;
    // Returns 0 on success; builders that return a word count instead are adapted inside their
    // lambda.
    std::function<s32(u32*, u32)> build;
    // Compared over the whole span, filler included, so a wrong padding length fails just as a
    // wrong register value does.
    std::vector<u32> words;
};

// The expected filler packet: a header, one zero word, then n - 2 words still holding S. n must be
// at least 2, because both leading words are set unconditionally.
std::vector<u32> Nop(u32 n) {
    std::vector<u32> w(n, S);
    // The header stores the body length minus one from bit 16 up. The body is n - 1 words, hence n
    // - 2: Nop(4) is 0xC0021000, 0, S, S.
    w[0] = 0xC0001000 | ((n - 2) << 16);
    w[1] = 0;
    return w;
}

// Joins packet groups in order, so an entry can mix literal words with fillers; DrawIndex, for
// example, is 6 words plus Nop(4), its span of 10.
std::vector<u32> Cat(std::initializer_list<std::vector<u32>> parts) {
    std::vector<u32> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Words 0 and 1 are the program address. Word 2 has the low half of each byte set, to show that a
// modifier replaces bits instead of adding them: 0x40 turns 0x0F0F0F0F into 0x0C0F0C4F, while
// modifier 0 leaves it alone. The last three values are distinct, so a word sent to the wrong
// register is caught: 0x33 goes to 0x1B1, 0x44 to 0x1C3 and 0x55 to 0x207.
const std::array<u32, 7> vs_block = {0x11, 0, 0x0F0F0F0F, 0x22, 0x33, 0x44, 0x55};
// The first four words go to shader registers 0x08 to 0x0B, the next four in pairs to context
// registers from 0x1C4 and 0x1B3, and the last four singly to 0x1B6, 0x1B8, 0x203 and 0x08F.
const std::array<u32, 12> ps_block = {0x10, 0,    0x20, 0x21, 0x30, 0x31,
                                      0x40, 0x41, 0x50, 0x60, 0x70, 0x80};
// Shared by several stages that route the same word differently: word 4 goes to 0x2E5 for GS,
// 0x2DB for HS and 0x207 for CS, while ES uses just the first four words.
const std::array<u32, 7> stage_block = {1, 0, 2, 3, 4, 5, 6};
// Word 2 has bits 6 to 9 set, so replacing them can be told from a plain OR: modifier 0x80 must
// give 0x83, where an OR would leave 0x3C3.
const std::array<u32, 7> ls_cs_block = {1, 0, 0x3C3, 3, 4, 5, 6};

// A header is 0xC0000000 | (body words - 1) << 16 | opcode << 8, with predication in bit 0 and the
// compute type in bit 1. Opcode 0x76 writes shader registers, 0x69 context registers, and 0x10 is
// a NOP. The colour marker's value is not dword-aligned: "ab" and its terminator end before byte
// 11 and the colour starts at byte 19, so 0x11223344 appears as 0x44ADBEEF, 0x00112233 with S
// bytes left in between.
std::vector<Golden> GoldenCases() {
    // Expected from both SetPsShader and SetPsShader350, whose outputs differ in the null-block
    // cases further down. The packets take 28 words and the filler 12, which makes the span of 40.
    const auto ps = Cat({{0xC0027600, 0x08, 0x10, 0, 0xC0027600, 0x0A, 0x20, 0x21},
                         {0xC0026900, 0x1C4, 0x30, 0x31, 0xC0026900, 0x1B3, 0x40, 0x41},
                         {0xC0016900, 0x1B6, 0x50, 0xC0016900, 0x1B8, 0x60},
                         {0xC0016900, 0x203, 0x70, 0xC0016900, 0x08F, 0x80},
                         Nop(12)});
    // The update form keeps the shader-register packets but carries context registers in NOPs,
    // whose first word is 0xC01E0000 plus the register offset: 0xC0026900, 0x1C4 becomes
    // 0xC0021000, 0xC01E01C4. Packet lengths do not change, so the span and filler stay the same.
    const auto ps_update = Cat({{0xC0027600, 0x08, 0x10, 0, 0xC0027600, 0x0A, 0x20, 0x21},
                                {0xC0021000, 0xC01E01C4, 0x30, 0x31},
                                {0xC0021000, 0xC01E01B3, 0x40, 0x41},
                                {0xC0011000, 0xC01E01B6, 0x50, 0xC0011000, 0xC01E01B8, 0x60},
                                {0xC0011000, 0xC01E0203, 0x70, 0xC0011000, 0xC01E008F, 0x80},
                                Nop(12)});
    // User-register arguments become offsets by stage: stage 2 adds 0x4C, stage 4 adds 0xCC, stage
    // 6 adds 0x14C and stage 3 adds nothing, so stage 2 with register 3 gives 0x4F. Register 0
    // gives plain 0, not the base. Addresses split low word first: 0x123456780 becomes 0x23456780,
    // 1. In ComputeWaitOnAddress a memory address adds 0x10 to the function word and a register
    // number does not; function 0xB is expected as 3, its low three bits.
    return {
        {"DrawIndex", 10,
         [](u32* b, u32 n) { return sceGnmDrawIndex(b, n, 36, 0x123456780, 0, 4); },
         Cat({{0xC0042700, 36, 0x23456780, 0x1, 36, 0}, Nop(4)})},
        {"DrawIndexAuto", 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 12, 0); },
         Cat({{0xC0012D00, 12, 2}, Nop(4)})},
        {"DrawIndexOffset", 9, [](u32* b, u32 n) { return sceGnmDrawIndexOffset(b, n, 5, 9, 1); },
         Cat({{0xC0033501, 9, 5, 9, 0}, Nop(4)})},
        {"DrawIndirect", 9,
         [](u32* b, u32 n) { return sceGnmDrawIndirect(b, n, 0x40, 2, 3, 0, 0); },
         Cat({{0xC0032400, 0x40, 0x4F, 0, 2}, Nop(4)})},
        {"DrawIndexIndirect", 9,
         [](u32* b, u32 n) { return sceGnmDrawIndexIndirect(b, n, 0x40, 4, 1, 2, 1); },
         Cat({{0xC0032501, 0x40, 0xCD, 0xCE, 0}, Nop(4)})},
        {"DrawIndirectMulti", 11,
         [](u32* b, u32 n) { return sceGnmDrawIndirectMulti(b, n, 0x80, 7, 3, 1, 0, 0); },
         Cat({{0xC0052C00, 0x80, 1, 0, 7, 16, 2}, Nop(4)})},
        {"DrawIndexIndirectMulti", 11,
         [](u32* b, u32 n) { return sceGnmDrawIndexIndirectMulti(b, n, 0x80, 7, 6, 2, 3, 1); },
         Cat({{0xC0053801, 0x80, 0x14E, 0x14F, 7, 20, 0}, Nop(4)})},
        {"DrawIndexIndirectCountMulti", 16,
         [](u32* b, u32 n) {
             // A non-zero count address sets 0x40000000 in the fourth body word and is split into
             // 8 and 2. The 20 near the end is the stride of an indexed argument record, five
             // dwords, against 16 bytes for a non-indexed one.
             return sceGnmDrawIndexIndirectCountMulti(b, n, 0x10, 4, 0x200000008, 2, 0, 1, 0);
         },
         Cat({Nop(3), {0xC0089D00, 0x10, 0, 0x4D, 0x40000000, 4, 8, 2, 20, 0}, Nop(3)})},
        {"DrawIndexIndirectCountMultiNoCount", 16,
         [](u32* b, u32 n) {
             // Without a count address the flag word and both address words are 0, leaving the
             // maximum of 4 as the draw count. The last argument shows up as bit 0 of the header.
             return sceGnmDrawIndexIndirectCountMulti(b, n, 0x10, 4, 0, 2, 0, 0, 1);
         },
         Cat({Nop(3), {0xC0089D01, 0x10, 0, 0, 0, 4, 0, 0, 20, 0}, Nop(3)})},
        {"DispatchDirect", 9,
         [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 4, 5, 6, 0x19); },
         Cat({{0xC0031503, 4, 5, 6, 0x19}, Nop(4)})},
        {"DispatchIndirect", 7,
         [](u32* b, u32 n) { return sceGnmDispatchIndirect(b, n, 0x20, 0x8); },
         Cat({{0xC0011602, 0x20, 0x9}, Nop(4)})},
        {"DispatchIndirectOnMec", 8,
         [](u32* b, u32 n) { return sceGnmDispatchIndirectOnMec(b, n, 0x300000010, 0x11); },
         Cat({{0xC0021603, 0x10, 3, 0x11}, Nop(4)})},
        {"SetVsShader", 29,
         [](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_block.data(), 0x40); },
         Cat({{0xC0027600, 0x48, 0x11, 0, 0xC0027600, 0x4A, 0x0C0F0C4F, 0x22},
              {0xC0016900, 0x207, 0x55, 0xC0016900, 0x1B1, 0x33, 0xC0016900, 0x1C3, 0x44},
              Nop(12)})},
        {"UpdateVsShader", 29,
         [](u32* b, u32 n) { return sceGnmUpdateVsShader(b, n, vs_block.data(), 0); },
         Cat({{0xC0027600, 0x48, 0x11, 0, 0xC0027600, 0x4A, 0x0F0F0F0F, 0x22},
              {0xC0011000, 0xC01E0207, 0x55, 0xC0011000, 0xC01E01B1, 0x33},
              {0xC0011000, 0xC01E01C3, 0x44},
              Nop(12)})},
        {"SetPsShader", 40, [](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_block.data()); },
         ps},
        {"SetPsShader350", 40,
         [](u32* b, u32 n) { return sceGnmSetPsShader350(b, n, ps_block.data()); }, ps},
        {"UpdatePsShader", 40,
         [](u32* b, u32 n) { return sceGnmUpdatePsShader(b, n, ps_block.data()); }, ps_update},
        {"SetPsShaderNull", 40, [](u32* b, u32 n) { return sceGnmSetPsShader(b, n, nullptr); },
         Cat({{0xC0027600, 0x08, 0, 0, 0xC0016900, 0x203, 0}, Nop(33)})},
        {"SetPsShader350Null", 40,
         [](u32* b, u32 n) { return sceGnmSetPsShader350(b, n, nullptr); },
         Cat({{0xC0027600, 0x08, 0, 0, 0xC0016900, 0x203, 0, 0xC0016900, 0x08F, 0xF}, Nop(30)})},
        {"UpdatePsShaderNull", 40,
         [](u32* b, u32 n) { return sceGnmUpdatePsShader(b, n, nullptr); },
         Cat({{0xC0027600, 0x08, 0, 0, 0xC0011000, 0xC01E0203, 0}, Nop(33)})},
        {"UpdatePsShader350Null", 40,
         [](u32* b, u32 n) { return sceGnmUpdatePsShader350(b, n, nullptr); },
         Cat({{0xC0027600, 0x08, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC0016900, 0x08F, 0xF},
              Nop(30)})},
        {"SetGsShader", 29,
         [](u32* b, u32 n) { return sceGnmSetGsShader(b, n, stage_block.data()); },
         Cat({{0xC0027600, 0x88, 1, 0, 0xC0027600, 0x8A, 2, 3},
              {0xC0016900, 0x2E5, 4, 0xC0016900, 0x29B, 5, 0xC0016900, 0x2E4, 6},
              Nop(12)})},
        {"UpdateGsShader", 29,
         [](u32* b, u32 n) { return sceGnmUpdateGsShader(b, n, stage_block.data()); },
         Cat({{0xC0027600, 0x88, 1, 0, 0xC0027600, 0x8A, 2, 3},
              {0xC0011000, 0xC01E02E5, 4, 0xC0011000, 0xC01E029B, 5, 0xC0011000, 0xC01E02E4, 6},
              Nop(12)})},
        {"SetEsShader", 20,
         [](u32* b, u32 n) { return sceGnmSetEsShader(b, n, stage_block.data(), 0); },
         Cat({{0xC0027600, 0xC8, 1, 0, 0xC0027600, 0xCA, 2, 3}, Nop(12)})},
        {"SetHsShader", 30,
         [](u32* b, u32 n) { return sceGnmSetHsShader(b, n, stage_block.data(), 9); },
         Cat({{0xC0027600, 0x108, 1, 0, 0xC0027600, 0x10A, 2, 3},
              {0xC0026900, 0x286, 5, 6, 0xC0016900, 0x2DB, 4, 0xC0016900, 0x2D6, 9},
              Nop(12)})},
        {"UpdateHsShader", 30,
         [](u32* b, u32 n) { return sceGnmUpdateHsShader(b, n, stage_block.data(), 9); },
         Cat({{0xC0027600, 0x108, 1, 0, 0xC0027600, 0x10A, 2, 3},
              {0xC0021000, 0xC01E0286, 5, 6, 0xC0011000, 0xC01E02DB, 4},
              {0xC0011000, 0xC01E02D6, 9},
              Nop(12)})},
        {"SetLsShader", 23,
         [](u32* b, u32 n) { return sceGnmSetLsShader(b, n, ls_cs_block.data(), 0x80); },
         Cat({{0xC0027600, 0x148, 1, 0, 0xC0017600, 0x14B, 3, 0xC0027600, 0x14A, 0x83, 3},
              Nop(12)})},
        {"SetCsShader", 25,
         [](u32* b, u32 n) { return sceGnmSetCsShader(b, n, stage_block.data()); },
         Cat({{0xC0027600, 0x20C, 1, 0, 0xC0027600, 0x212, 2, 3, 0xC0037600, 0x207, 4, 5, 6},
              Nop(12)})},
        {"SetCsShaderWithModifier", 25,
         [](u32* b, u32 n) {
             // Of block word 2, 0x3C3, the low 0x3 stays and the modifier takes over bits 6 to 9,
             // giving 0x103.
             return sceGnmSetCsShaderWithModifier(b, n, ls_cs_block.data(), 0x100);
         },
         Cat({{0xC0027600, 0x20C, 1, 0, 0xC0027600, 0x212, 0x103, 3, 0xC0037600, 0x207, 4, 5, 6},
              Nop(12)})},
        {"InsertPushMarker",
         6,
         [](u32* b, u32 n) { return sceGnmInsertPushMarker(b, n, "abc"); },
         {0xC0041000, 0x68750001, 0x00636261, 0, 0, 0}},
        {"InsertSetMarker",
         6,
         [](u32* b, u32 n) { return sceGnmInsertSetMarker(b, n, ""); },
         {0xC0041000, 0x68750003, 0, 0, 0, 0}},
        {"InsertPushColorMarker",
         9,
         [](u32* b, u32 n) { return sceGnmInsertPushColorMarker(b, n, "ab", 0x11223344); },
         {0xC0071000, 0x6875000E, 0xDE006261, S, 0x44ADBEEF, 0x00112233, 0, 0, 0}},
        {"InsertPopMarker",
         6,
         [](u32* b, u32 n) { return sceGnmInsertPopMarker(b, n); },
         {0xC0041000, 0x68750002, 0, 0, 0, 0}},
        {"InsertDingDongMarker",
         4,
         [](u32* b, u32 n) { return sceGnmInsertDingDongMarker(b, n); },
         {0xC0021000, 0, 0, 0}},
        {"ComputeWaitOnMemory", 14,
         [](u32* b, u32 n) { return sceGnmComputeWaitOnAddress(b, n, 0x100000004, 0xFF, 3, 7); },
         Cat({Nop(4), {0xC0053C00, 0x13, 4, 1, 7, 0xFF, 10}, Nop(3)})},
        {"ComputeWaitOnRegister", 14,
         [](u32* b, u32 n) { return sceGnmComputeWaitOnAddress(b, n, 0x10, 1, 0xB, 2); },
         Cat({Nop(4), {0xC0053C00, 0x3, 0x10, 0, 2, 1, 10}, Nop(3)})},
        {"SetVgtControl",
         3,
         [](u32* b, u32 n) { return sceGnmSetVgtControl(b, n, 0x7F, 1, 0); },
         {0xC0016900, 0x2AA, 0x1007F}},
        {"ResetVgtControl",
         3,
         [](u32* b, u32 n) { return sceGnmResetVgtControl(b, n); },
         {0xC0016900, 0x2AA, 0xFF}},
        {"DrawInitToDefaultContextState", 32,
         [](u32* b, u32 n) {
             // This builder returns the number of words written, so 32 is subtracted to make
             // success 0; a refusal returns 0 and shows up as -32.
             return static_cast<s32>(sceGnmDrawInitToDefaultContextState(b, n)) - 32;
         },
         Cat({{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0002F00, 1},
              {0xC0016900, 0x102, 0, 0xC0016900, 0x202, 0xCC0010},
              Nop(19)})},
        {"DispatchInitDefaultHardwareState", 256,
         [](u32* b, u32 n) {
             // Adapted the same way for 256 words: 16 words of packets and a 240-word filler.
             return static_cast<s32>(sceGnmDispatchInitDefaultHardwareState(b, n)) - 256;
         },
         Cat({{0xC0017602, 0x216, 0xFFFFFFFF, 0xC0017602, 0x217, 0xFFFFFFFF},
              {0xC0017602, 0x215, 0x170, 0xC0055800, 0x28000000, 0, 0, 0, 0, 10},
              Nop(240)})},
    };
}

// The ASSERTs end the whole test at an entry with a wrong size or a refused call, since its words
// would mean nothing; a word mismatch is reported and the loop goes on.
TEST(GnmBuilders, WriteTheirGoldenPackets) {
    for (const Golden& g : GoldenCases()) {
        SCOPED_TRACE(g.name);
        ASSERT_EQ(g.words.size(), g.size);
        // The eight extra words keep a short overrun inside the vector, where it can be seen.
        std::vector<u32> buf(g.size + 8, S);
        ASSERT_EQ(g.build(buf.data(), g.size), 0);
        EXPECT_EQ(std::vector<u32>(buf.begin(), buf.begin() + g.size), g.words);
        // Nothing is written past the span.
        EXPECT_EQ(std::vector<u32>(buf.begin() + g.size, buf.end()), std::vector<u32>(8, S));
    }
}

struct Refusal {
    const char* name;
    // Takes no span, because a wrong span is one of the errors tried and is fixed inside the
    // lambda.
    std::function<s32(u32*)> build;
};

// Arguments must be checked before any output: a builder that wrote its header first and then
// refused would leave a changed word behind. These spans must match exactly; DrawIndex takes 10
// but neither 9 nor 11.
TEST(GnmBuilders, RefuseBadSpansAndArgumentsWithoutWriting) {
    // Word 1 holds the program address from bit 40 up, so the 1 there must be refused. Static
    // storage lets the captureless lambdas below use the array.
    static const u32 bad_address[7] = {1, 1, 2, 3, 4, 5, 6};
    const std::vector<Refusal> cases = {
        {"DrawIndex odd address", [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0x1001, 0, 0); }},
        {"DrawIndex zero address", [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0, 0, 0); }},
        {"DrawIndex span 9", [](u32* b) { return sceGnmDrawIndex(b, 9, 3, 0x1000, 0, 0); }},
        {"DrawIndex span 11", [](u32* b) { return sceGnmDrawIndex(b, 11, 3, 0x1000, 0, 0); }},
        {"DrawIndex flags 2", [](u32* b) { return sceGnmDrawIndex(b, 10, 3, 0x1000, 2, 0); }},
        {"DrawIndex null", [](u32*) { return sceGnmDrawIndex(nullptr, 10, 3, 0x1000, 0, 0); }},
        {"DrawIndexAuto flags", [](u32* b) { return sceGnmDrawIndexAuto(b, 7, 3, 0x10); }},
        {"DrawIndirect stage 7", [](u32* b) { return sceGnmDrawIndirect(b, 9, 0, 7, 0, 0, 0); }},
        {"DrawIndirect sgpr 16", [](u32* b) { return sceGnmDrawIndirect(b, 9, 0, 2, 16, 0, 0); }},
        {"DrawIndexIndirectMulti stage 3",
         [](u32* b) { return sceGnmDrawIndexIndirectMulti(b, 11, 0, 1, 3, 0, 0, 0); }},
        {"DispatchDirect bit 31",
         [](u32* b) { return sceGnmDispatchDirect(b, 9, 1, 0x80000000, 1, 0); }},
        {"DispatchIndirectOnMec unaligned",
         [](u32* b) { return sceGnmDispatchIndirectOnMec(b, 8, 0x1002, 0); }},
        {"SetVsShader span 28",
         [](u32* b) { return sceGnmSetVsShader(b, 28, vs_block.data(), 0); }},
        {"SetVsShader modifier 1",
         [](u32* b) { return sceGnmSetVsShader(b, 29, vs_block.data(), 1); }},
        {"SetVsShader null block", [](u32* b) { return sceGnmSetVsShader(b, 29, nullptr, 0); }},
        {"SetVsShader high address",
         [](u32* b) { return sceGnmSetVsShader(b, 29, bad_address, 0); }},
        {"SetPsShader high address", [](u32* b) { return sceGnmSetPsShader(b, 40, bad_address); }},
        {"SetCsShaderWithModifier bit 0",
         [](u32* b) { return sceGnmSetCsShaderWithModifier(b, 25, stage_block.data(), 0x1); }},
        {"SetLsShader outside mask",
         [](u32* b) { return sceGnmSetLsShader(b, 23, stage_block.data(), 0x1000); }},
        {"PushMarker wrong span", [](u32* b) { return sceGnmInsertPushMarker(b, 7, "abc"); }},
        {"PushMarker null text", [](u32* b) { return sceGnmInsertPushMarker(b, 6, nullptr); }},
        {"SetVgtControl mode 2", [](u32* b) { return sceGnmSetVgtControl(b, 3, 1, 2, 0); }},
        {"SetVgtControl group 256", [](u32* b) { return sceGnmSetVgtControl(b, 3, 0x100, 0, 0); }},
        {"WaitOnAddress span 13",
         [](u32* b) { return sceGnmComputeWaitOnAddress(b, 13, 0x10000, 1, 1, 1); }},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.name);
        // Larger than any span in the table, so a builder that wrongly accepts a call and keeps to
        // its span still writes inside the buffer.
        std::vector<u32> buf(64, S);
        EXPECT_EQ(r.build(buf.data()), -1);
        EXPECT_EQ(buf, std::vector<u32>(64, S));
    }
    // Default-state blocks refuse with 0.
    std::vector<u32> buf(300, S);
    // One word short of the 256 it writes. A larger span is accepted, as the defaults test shows
    // with 300, so here the span is a minimum.
    EXPECT_EQ(sceGnmDrawInitDefaultHardwareState(buf.data(), 255), 0u);
    // The span must be exactly 32, so 33 is refused although the block would fit; the 400 form
    // likewise refuses 257 where it takes 256.
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState(buf.data(), 33), 0u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextState400(buf.data(), 257), 0u);
    EXPECT_EQ(buf, std::vector<u32>(300, S));
}

TEST(GnmBuilders, AcceptedFlagsAndMarkerSpans) {
    std::vector<u32> buf(16, S);
    // The predicate bit and bit 29 are allowed but not applied by the indexed draw.
    EXPECT_EQ(sceGnmDrawIndex(buf.data(), 10, 3, 0x1000, 0x1, 0), 0);
    // Header bit 0 stays clear although flag 1 was passed, unlike DrawIndexOffset in the golden
    // table, which expects 0xC0033501.
    EXPECT_EQ(buf[0], 0xC0042700u);
    EXPECT_EQ(sceGnmDrawIndex(buf.data(), 10, 3, 0x1000, 0x20000000, 0), 0);
    // A marker text of len bytes takes len/4 + ((len+12)/8)*2 + 4 dwords.
    for (const auto& [text, span] : std::vector<std::pair<std::string, u32>>{
             {"", 6}, {"abc", 6}, {"abcd", 9}, {"abcdefgh", 10}}) {
        // One guard word follows the span. Four bytes of text give 1 + 2 * 2 + 4 = 9 dwords, while
        // three give 0 + 1 * 2 + 4 = 6.
        std::vector<u32> m(span + 1, S);
        EXPECT_EQ(sceGnmInsertPushMarker(m.data(), span, text.c_str()), 0) << text;
        // The text starts at dword 2, after the header and the marker word. The string ends at the
        // first zero byte, and S contains none, so a missing terminator would make the comparison
        // fail.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[2])), text);
        EXPECT_EQ(m[span], S);
    }
}

TEST(GnmBuilders, EmbeddedShadersPointAtAlignedPrograms) {
    std::vector<u32> buf(40, S);
    ASSERT_EQ(sceGnmSetEmbeddedVsShader(buf.data(), 29, 0, 0), 0);
    // Dwords 2 and 3 carry the address shifted right by 8, so a program must start on a 256-byte
    // boundary: 0x12 and 0 would mean 0x1200. The result is read directly below, so it has to be
    // valid in this process.
    const u64 vs = (u64{buf[3]} << 40) | (u64{buf[2]} << 8);
    EXPECT_EQ(reinterpret_cast<const u32*>(vs)[0], 0xBEEB03FFu);
    EXPECT_EQ(reinterpret_cast<const u32*>(vs)[31], 0x00000007u);
    EXPECT_EQ(buf[6], 0xC0000u); // settings word 0 of the block
    // Overwrites the vertex packets from dword 0, which is why the vertex address was taken out
    // first.
    ASSERT_EQ(sceGnmSetEmbeddedPsShader(buf.data(), 40, 1), 0);
    const u64 ps1 = (u64{buf[3]} << 40) | (u64{buf[2]} << 8);
    EXPECT_EQ(reinterpret_cast<const u32*>(ps1)[26], 0x0000000Cu);
    // An id outside the known set gives its own error, not the -1 of a bad span. The sets differ
    // by stage: 1 is accepted for pixel shaders but not for vertex shaders.
    EXPECT_EQ(sceGnmSetEmbeddedPsShader(buf.data(), 40, 2), ORBIS_GNM_ERROR_UNSUPPORTED);
    EXPECT_EQ(sceGnmSetEmbeddedVsShader(buf.data(), 29, 1, 0), ORBIS_GNM_ERROR_UNSUPPORTED);
}

// Checks the sequences as arrays first, then inside the 256-word blocks, where 12 leading words
// come first, then the sequence, then one NOP up to the end.
TEST(GnmDefaults, SequencesDifferOnlyWhereTheGenerationsDo) {
    EXPECT_EQ((std::vector<u32>{InitSequence[0], InitSequence[1], InitSequence[2], InitSequence[3],
                                InitSequence[4]}),
              (std::vector<u32>{0xC0001200, 0, 0xC0017600, 0x216, 0xFFFFFFFF}));
    // The uconfig write closes the two older sequences; the newest ends with 0xA2AA.
    EXPECT_EQ((std::vector<u32>(InitSequence.end() - 3, InitSequence.end())),
              (std::vector<u32>{0xC0017900, 0x200, 0xE0000000}));
    EXPECT_EQ((std::vector<u32>(InitSequence350.end() - 3, InitSequence350.end())),
              (std::vector<u32>{0xC0016900, 0x2AA, 0xFF}));
    // Tries both sides of each version boundary: the length goes from 117 to 120 words at
    // 0x2000000 and from 120 to 126 at 0x4000000.
    EXPECT_EQ(InitSequenceFor(0x1FFFFFF).size(), 117u);
    EXPECT_EQ(InitSequenceFor(0x2000000).size(), 120u);
    EXPECT_EQ(InitSequenceFor(0x3FFFFFF).size(), 120u);
    EXPECT_EQ(InitSequenceFor(0x4000000).size(), 126u);
    EXPECT_EQ(InitSequenceFor(0xFFFFFFFF).size(), 126u);

    std::vector<u32> base(256, S);
    std::vector<u32> v175(256, S);
    ASSERT_EQ(sceGnmDrawInitDefaultHardwareState(base.data(), 300), 256u);
    ASSERT_EQ(sceGnmDrawInitDefaultHardwareState175(v175.data(), 256), 256u);
    // Words 3 and 4 are already a ClearState, which is why the sequence is copied from its third
    // word on.
    EXPECT_EQ((std::vector<u32>(base.begin(), base.begin() + 12)),
              (std::vector<u32>{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0055800,
                                0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 10}));
    // The sequence follows without its ClearState, then the filler.
    EXPECT_TRUE(std::equal(InitSequence.begin() + 2, InitSequence.end(), base.begin() + 12));
    // The filler starts at 12 + 117 - 2 = 127. Its count 0x7F stands for 129 words, and 127 + 129
    // = 256 closes the block exactly.
    EXPECT_EQ(base[127], 0xC07F1000u);
    // The 175 block must equal the base block except for one value, whose register offset 0x293 is
    // the word before it. Counting the differences catches a missing change as well as an extra
    // one.
    int differences = 0;
    for (int i = 0; i < 256; ++i) {
        if (base[i] != v175[i]) {
            ++differences;
            EXPECT_EQ(base[i], 0x6000000u);
            EXPECT_EQ(v175[i], 0x6020000u);
            EXPECT_EQ(base[i - 1], 0x293u);
        }
    }
    EXPECT_EQ(differences, 1);

    std::vector<u32> v350(256, S);
    ASSERT_EQ(sceGnmDrawInitDefaultHardwareState350(v350.data(), 256), 256u);
    EXPECT_TRUE(std::equal(InitSequence350.begin() + 2, InitSequence350.end(), v350.begin() + 12));
    // The longer sequence moves the filler to 12 + 126 - 2 = 136; count 0x76 stands for the
    // remaining 120 words.
    EXPECT_EQ(v350[136], 0xC0761000u);

    // This block's filler header is expected at word 96, where count 0x9E covers the last 160
    // words.
    std::vector<u32> ctx(256, S);
    ASSERT_EQ(sceGnmDrawInitToDefaultContextState400(ctx.data(), 256), 256u);
    EXPECT_EQ((std::vector<u32>(ctx.begin(), ctx.begin() + 8)),
              (std::vector<u32>{0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0016900,
                                0x2F9, 0x2D}));
    // Only context writes (and the instance count) between the ClearState and the filler.
    EXPECT_EQ((std::vector<u32>(ctx.begin() + 93, ctx.begin() + 98)),
              (std::vector<u32>{0xC0016900, 0x2AA, 0xFF, 0xC09E1000, 0}));
}

// The version selects the form: 32 words below 0x4000000 and 256 from there on. The reported size
// and the span the command accepts must change together.
TEST(GnmDefaults, InternalContextStateFollowsTheSdk) {
    // The version is a global that other tests may read. The checks before the restore are
    // EXPECTs, which do not leave the function, so it is put back even after a failure.
    const s32 saved = sdk_version;
    std::vector<u32> buf(256, S);
    sdk_version = 0x3FFFFFF;
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 32u);
    // The newer form's span is refused under the older version, with 0 as the result.
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buf.data(), 256), 0u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buf.data(), 32), 32u);
    sdk_version = 0x4000000;
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 256u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalCommand(buf.data(), 256), 256u);
    sdk_version = saved;
    // Asked twice because repeated calls must give the same address.
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(5, 0x3F), 0x3Fu);
}

} // namespace
} // namespace Libraries::GnmDriver
