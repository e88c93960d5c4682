/*
 * Writes GPU command packets into spans supplied by the caller: draws, dispatches, shader
 * registers, debug markers, waits and default state. After the argument checks a small cursor
 * class lays the packets down, and paired entry points, such as set and update, share one helper.
 * Spans are counted in dwords and have a fixed layout, often closed by a NOP, so a size check and
 * the packets behind it must change together. Builders with a signed result return 0 on success,
 * while the default-state builders return the dwords filled, or 0 on refusal.
 */
#include "gpu/gnm/gnm_builders.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "gpu/gnm/gnm_driver.h"
#include "gpu/gnm/init_sequences.h"
#include "core/libraries/videoout/video_out.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

namespace {

// Register numbers in this code are absolute, while packets carry the distance from the start of
// the register's bank: 0x2C48 goes out as 0x48 and 0xA207 as 0x207.
constexpr u32 ShRegBase = 0x2C00;
constexpr u32 ContextRegBase = 0xA000;
constexpr u32 UconfigRegBase = 0xC000;

constexpr u32 MarkerPush = 0x68750001;
constexpr u32 MarkerPop = 0x68750002;
constexpr u32 MarkerSet = 0x68750003;
constexpr u32 MarkerColorPush = 0x6875000E;

// Indexed by shader stage 0 to 6. The three filled entries lie four registers past the program
// addresses that the VS, ES and LS setters write: 0x48, 0xC8 and 0x148 lead to 0x4C, 0xCC and
// 0x14C.
constexpr std::array<u32, 7> indirect_sgpr_offsets = {0, 0, 0x4C, 0, 0xCC, 0, 0x14C};

// The count field holds the payload length less one, so the payload must be at least one dword.
// Type3(0x76, 3) gives 0xC0027600, a header followed by three dwords.
constexpr u32 Type3(u32 opcode, u32 payload_dwords, u32 low_bits = 0) {
    return 0xC0000000 | ((payload_dwords - 1) << 16) | (opcode << 8) | low_bits;
}

// Appends packets to a span the caller already checked.
class Writer {
public:
    // The start is kept beside the moving position so that Written can tell how much is left to
    // pad.
    explicit Writer(u32* p_) : begin{p_}, p{p_} {}

    void Words(std::initializer_list<u32> words) {
        for (u32 w : words) {
            *p++ = w;
        }
    }
    // Takes two dwords more than there are values, which go to consecutive registers: Sh(0x2C48,
    // {a, b}) writes 0xC0027600, 0x48, a, b. The compute flag sets header bit 1, which the
    // dispatch packets carry too.
    void Sh(u32 reg, std::initializer_list<u32> values, bool compute = false) {
        *p++ = Type3(0x76, static_cast<u32>(values.size()) + 1, compute ? 2 : 0);
        *p++ = reg - ShRegBase;
        Words(values);
    }
    // Same shape as Sh with another opcode: one value for 0xA207 becomes 0xC0016900, 0x207, value.
    void Context(u32 reg, std::initializer_list<u32> values) {
        *p++ = Type3(0x69, static_cast<u32>(values.size()) + 1);
        *p++ = reg - ContextRegBase;
        Words(values);
    }
    // A context write the command processor applies only when the value changed: a NOP of the
    // same length carrying the register and its values.
    void ContextUpdate(u32 reg, std::initializer_list<u32> values) {
        *p++ = Type3(0x10, static_cast<u32>(values.size()) + 1);
        *p++ = 0xC01E0000 + (reg - ContextRegBase);
        Words(values);
    }
    // Both forms have the same length, which lets the set and update entry points share one size
    // check and one closing filler.
    void ContextMaybeUpdate(bool update, u32 reg, std::initializer_list<u32> values) {
        update ? ContextUpdate(reg, values) : Context(reg, values);
    }
    // Filler of `n` dwords in all; only its header and first payload word are written.
    void Nop(u32 n) {
        // `n` includes the header, and two dwords are written in any case, so it must be at least
        // 2. Nop(4) writes 0xC0021000 and 0 and leaves the last two dwords as they were.
        p[0] = 0xC0001000 | ((n - 2) << 16);
        p[1] = 0;
        p += n;
    }
    // Moves past dwords that another function has already written at Here().
    void Skip(u32 n) {
        p += n;
    }
    u32* Here() {
        return p;
    }
    u32 Written() const {
        return static_cast<u32>(p - begin);
    }

private:
    u32* begin;
    u32* p;
};

// An offset of 0 is passed on without the stage's base: for stage 2, offset 3 becomes 0x4F but
// offset 0 stays 0.
u32 SgprLocation(u32 offset, u32 stage) {
    return offset == 0 ? 0 : offset + indirect_sgpr_offsets[stage];
}

// OR-ing the offsets tests both at once, since the result exceeds 15 exactly when one of them has
// a bit above bit 3. The stage limit keeps the lookup in SgprLocation inside its table.
bool ValidIndirect(u32 stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset) {
    return (vertex_sgpr_offset | instance_sgpr_offset) <= 15 && stage <= 6;
}

// The two single indirect draws differ only in opcode and initiator. Five packet dwords and four
// of filler make the nine that `size` must equal.
s32 DrawIndirectCommon(u32* cmdbuf, u32 size, u32 opcode, u32 initiator, u32 data_offset, u32 stage,
                       u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    if (cmdbuf == nullptr || size != 9 ||
        !ValidIndirect(stage, vertex_sgpr_offset, instance_sgpr_offset)) {
        return -1;
    }
    Writer w{cmdbuf};
    w.Words({Type3(opcode, 4, flags & 1), data_offset, SgprLocation(vertex_sgpr_offset, stage),
             SgprLocation(instance_sgpr_offset, stage), initiator});
    w.Nop(4);
    return 0;
}

// settings0 of the VS and ES setters: the modifier may replace only the SGPR and VGPR-component
// fields of the first settings word.
bool ApplyModifier(u32 modifier, u32 word2, u32& settings0) {
    // The mask leaves bits 6 to 9 and 24 to 25 open. A modifier with any other bit set is refused,
    // and settings0 is not touched.
    if (modifier & 0xFCFFFC3F) {
        return false;
    }
    // A nonzero modifier replaces both fields, even where its own bits are zero: 0x80 over
    // 0x010C0040 gives 0x000C0080. A modifier of 0 keeps the word as it is.
    settings0 = modifier == 0 ? word2 : modifier | (word2 & 0xFCFFFC3F);
    return true;
}

// With `checked`, the registers come from the caller: the high address word must be zero and
// address_hi is 0. Without it they belong to the embedded program, whose host address may need the
// high word, and the span of 29 dwords is the caller's duty.
s32 VsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier, bool update, bool checked,
             u32 address_hi) {
    if (checked && (cmdbuf == nullptr || size < 29)) {
        return -1;
    }
    if (regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer passed as argument");
        return -1;
    }
    u32 settings0 = 0;
    if (!ApplyModifier(modifier, regs[2], settings0)) {
        LOG_ERROR(Lib_GnmDriver, "Invalid modifier mask");
        return -1;
    }
    if (checked && regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address");
        return -1;
    }
    Writer w{cmdbuf};
    w.Sh(0x2C48, {regs[0], address_hi});
    w.Sh(0x2C4A, {settings0, regs[3]});
    w.ContextMaybeUpdate(update, 0xA207, {regs[6]});
    w.ContextMaybeUpdate(update, 0xA1B1, {regs[4]});
    w.ContextMaybeUpdate(update, 0xA1C3, {regs[5]});
    // Two register pairs take 8 dwords, three single context writes 9 and the filler 12, which
    // makes the 29 tested at the top.
    w.Nop(12);
    return 0;
}

// The forms differ only when there is no pixel shader: V350 then writes 0xA08F as well.
enum class PsForm { Base, V350 };

// Null registers are a valid request here, unlike in the other shader setters, so that case is
// handled before `regs` is first read.
s32 PsShader(u32* cmdbuf, u32 size, const u32* regs, PsForm form, bool update, bool checked,
             u32 address_hi) {
    if (checked && (cmdbuf == nullptr || size < 40)) {
        return -1;
    }
    Writer w{cmdbuf};
    if (regs == nullptr) {
        // No pixel shader: only the program address and depth export are cleared.
        w.Sh(0x2C08, {0, 0});
        w.ContextMaybeUpdate(update, 0xA203, {0});
        if (form == PsForm::V350) {
            w.Context(0xA08F, {0xF});
            // The additional context write takes 3 dwords, so the filler shrinks from 33 to 30 and
            // both forms still end at 40.
            w.Nop(30);
        } else {
            w.Nop(33);
        }
        return 0;
    }
    if (checked && regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address.");
        return -1;
    }
    w.Sh(0x2C08, {regs[0], address_hi});
    w.Sh(0x2C0A, {regs[2], regs[3]});
    w.ContextMaybeUpdate(update, 0xA1C4, {regs[4], regs[5]});
    w.ContextMaybeUpdate(update, 0xA1B3, {regs[6], regs[7]});
    w.ContextMaybeUpdate(update, 0xA1B6, {regs[8]});
    w.ContextMaybeUpdate(update, 0xA1B8, {regs[9]});
    w.ContextMaybeUpdate(update, 0xA203, {regs[10]});
    w.ContextMaybeUpdate(update, 0xA08F, {regs[11]});
    // Four pairs of 4 dwords, four single writes of 3 and this filler make 40, the same length as
    // without a pixel shader.
    w.Nop(12);
    return 0;
}

// Takes no modifier, so the settings word goes out as given. The length is 8 for the two pairs, 9
// for the context writes and 12 of filler.
s32 GsShader(u32* cmdbuf, u32 size, const u32* regs, bool update) {
    if (cmdbuf == nullptr || size < 29) {
        return -1;
    }
    if (regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer passed as argument");
        return -1;
    }
    if (regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address");
        return -1;
    }
    Writer w{cmdbuf};
    w.Sh(0x2C88, {regs[0], 0});
    w.Sh(0x2C8A, {regs[2], regs[3]});
    w.ContextMaybeUpdate(update, 0xA2E5, {regs[4]});
    w.ContextMaybeUpdate(update, 0xA29B, {regs[5]});
    w.ContextMaybeUpdate(update, 0xA2E4, {regs[6]});
    w.Nop(12);
    return 0;
}

// ls_hs_config is not part of the register block, so the caller passes it separately and it lands
// in 0xA2D6. The 30 dwords are 8 for the two SH pairs, 10 for the context writes and 12 of filler.
s32 HsShader(u32* cmdbuf, u32 size, const u32* regs, u32 ls_hs_config, bool update) {
    if (cmdbuf == nullptr || size < 30) {
        return -1;
    }
    if (regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer passed as argument");
        return -1;
    }
    if (regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address");
        return -1;
    }
    Writer w{cmdbuf};
    w.Sh(0x2D08, {regs[0], 0});
    w.Sh(0x2D0A, {regs[2], regs[3]});
    w.ContextMaybeUpdate(update, 0xA286, {regs[5], regs[6]});
    w.ContextMaybeUpdate(update, 0xA2DB, {regs[4]});
    w.ContextMaybeUpdate(update, 0xA2D6, {ls_hs_config});
    w.Nop(12);
    return 0;
}

s32 CsShader(u32* cmdbuf, u32 size, const u32* regs, u32 modifier) {
    if (cmdbuf == nullptr || size < 25) {
        return -1;
    }
    if (regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer in shader registers.");
        return -1;
    }
    // Only bits 6 to 9 may be replaced for compute; the bits 24 and 25 that ApplyModifier also
    // accepts are refused.
    if (modifier & ~0x3C0u) {
        LOG_ERROR(Lib_GnmDriver, "Invalid modifier mask.");
        return -1;
    }
    if (regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address.");
        return -1;
    }
    // For example, modifier 0x80 over 0x000C0040 gives 0x000C0080, with the bits outside the field
    // kept.
    const u32 settings0 = modifier == 0 ? regs[2] : modifier | (regs[2] & ~0x3C0u);
    Writer w{cmdbuf};
    w.Sh(0x2E0C, {regs[0], 0});
    w.Sh(0x2E12, {settings0, regs[3]});
    w.Sh(0x2E07, {regs[4], regs[5], regs[6]});
    w.Nop(12);
    return 0;
}

// Push and set markers: the text with its terminator from dword 2, zeros to the packet's end.
s32 TextMarker(u32* cmdbuf, u32 size, const char* marker, u32 value) {
    if (cmdbuf == nullptr || marker == nullptr) {
        return -1;
    }
    const u32 len = static_cast<u32>(std::strlen(marker));
    // `n` is the packet's count field, two less than its length in dwords. For "abc" it is 0 + 2 +
    // 2 = 4, so `size` must be 6: text and terminator fill bytes 8 to 11, zeros fill 12 to 23.
    const u32 n = len / 4 + ((len + 12) / 8) * 2 + 2;
    if (size != n + 2) {
        return -1;
    }
    // The mask keeps the count inside its field, clear of the packet type in the top two bits.
    cmdbuf[0] = 0xC0001000 | ((n << 16) & 0x3FFF0000);
    cmdbuf[1] = value;
    auto* bytes = reinterpret_cast<u8*>(cmdbuf);
    std::memcpy(bytes + 8, marker, len + 1);
    std::memset(bytes + 8 + len + 1, 0, (n + 2) * 4 - (8 + len + 1));
    return 0;
}

// The embedded programs must sit at 256-byte aligned addresses: the register takes address >> 8.
alignas(256) constexpr std::array<u32, 32> shader_code = {
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
    0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F, 0x03030303, 0xBF810000,
    0x5362724F, 0x07726468, 0x00004047, 0x00000000, 0x47F8C29F, 0x9B2DA5CF, 0xFF7C5B7D, 0x00000017,
    0x0FE000F1, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000000, 0x00000007};
alignas(256) constexpr std::array<u32, 32> ps0_code = {
    0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F, 0x00000000, 0xBF810000,
    0x5362724F, 0x07726468, 0x00002043, 0x00000000, 0xB0A45B2B, 0x1D39766D, 0x72044B7B, 0x0000000F,
    0x0FE000F0, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000002, 0x00000002,
    0x00000000, 0x00000000, 0x00000010, 0x0000000F, 0x0000000C, 0x00000000, 0x00000000, 0x00000000};
alignas(256) constexpr std::array<u32, 27> ps1_code = {
    0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000, 0x5362724F,
    0x07726468, 0x00001841, 0x04080002, 0x98B9CB94, 0x00000000, 0x6F130734, 0x0000000F,
    0x0FE000F2, 0x00000000, 0x00002000, 0x00000000, 0x00000000, 0x00000002, 0x00000002,
    0x00000002, 0x00000000, 0x00000000, 0x00000010, 0x00000003, 0x0000000C};

// These follow the layout of the register blocks that callers pass to the setters. They are not
// const because PlaceProgram fills the first two words at first use.
std::array<u32, 8> vs_regs = {0, 0, 0xC0000, 0x4, 0, 0x4, 0, 0x7};
std::array<u32, 13> ps0_regs = {0, 0, 0xC0000, 0x4, 0, 0x4, 0x2, 0x2, 0, 0, 0x10, 0xF, 0xC};
std::array<u32, 13> ps1_regs = {0, 0, 0x2000, 0, 0, 0x2, 0x2, 0x2, 0, 0, 0x10, 0x3, 0xC};
std::once_flag vs_once;
std::once_flag ps0_once;
std::once_flag ps1_once;

template <std::size_t N>
void PlaceProgram(u32* regs, const std::array<u32, N>& code) {
    // The address is split after dropping its low 8 bits: 0x7F1234567800 gives 0x12345678 in the
    // first word and 0x7F in the second. Any low bits would be lost, hence the alignment of the
    // programs.
    const auto address = reinterpret_cast<uintptr_t>(code.data());
    regs[0] = static_cast<u32>(address >> 8);
    regs[1] = static_cast<u32>(address >> 40);
}

// All ones means that the address has not been asked for yet.
uintptr_t tessellation_factors_ring_addr = ~uintptr_t{0};

// A larger span is accepted, but exactly 256 dwords are filled. The init rows follow 12 fixed
// dwords and may take at most 242, because the closing filler needs two.
u32 DrawDefaults(u32* cmdbuf, u32 size, InitGeneration generation, u32 a293) {
    if (cmdbuf == nullptr || size < 256) {
        return 0;
    }
    Writer w{cmdbuf};
    w.Words({0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0055800, 0x2EC47FC0, 0xFFFFFFFF,
             0, 0, 0, 10});
    w.Skip(WriteInitRows(w.Here(), InitFilter{generation, true, false, a293}));
    w.Nop(256 - w.Written());
    return 256;
}

// Seven fixed dwords, two context writes of 3 and the filler of 19 give 32, and `size` must match
// that exactly.
u32 ContextDefaults(u32* cmdbuf, u32 size) {
    if (cmdbuf == nullptr || size != 32) {
        return 0;
    }
    Writer w{cmdbuf};
    w.Words({0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0002F00, 1});
    w.Context(0xA102, {0});
    w.Context(0xA202, {0xCC0010});
    w.Nop(19);
    return 32;
}

// Unlike DrawDefaults this demands exactly 256 dwords. The filler length follows from what the
// init rows took, so a changed row table needs no change here as long as two dwords remain.
u32 ContextDefaults400(u32* cmdbuf, u32 size) {
    if (cmdbuf == nullptr || size != 256) {
        return 0;
    }
    Writer w{cmdbuf};
    w.Words({0xC0012800, 0x80000000, 0x80000000});
    w.Skip(WriteInitRows(w.Here(), InitFilter{InitGeneration::Sdk350, false, true, 0}));
    w.Nop(256 - w.Written());
    return 256;
}

} // namespace

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, uintptr_t index_addr, u32 flags,
                    u32 /*type*/) {
    // The index address must be even as well as non-null, and in `flags` only bit 0 and bits 29 to
    // 31 may be set.
    if (cmdbuf == nullptr || size != 10 || index_addr == 0 || (index_addr & 1) != 0 ||
        (flags & 0x1FFFFFFE) != 0) {
        return -1;
    }
    Writer w{cmdbuf};
    w.Words({0xC0042700, index_count, static_cast<u32>(index_addr),
             static_cast<u32>(static_cast<u64>(index_addr) >> 32), index_count, 0});
    w.Nop(4);
    return 0;
}

s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) {
    // The same flag bits are refused as in sceGnmDrawIndex. The length is 3 dwords of packet and 4
    // of filler.
    if (cmdbuf == nullptr || size != 7 || (flags & 0x1FFFFFFE) != 0) {
        return -1;
    }
    Writer w{cmdbuf};
    w.Words({0xC0012D00, index_count, 2});
    w.Nop(4);
    return 0;
}

s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags) {
    if (cmdbuf == nullptr || size != 9) {
        return -1;
    }
    Writer w{cmdbuf};
    // Bit 0 of `flags` becomes bit 0 of the header. Other bits are dropped here, not refused as in
    // sceGnmDrawIndex.
    w.Words({0xC0033500 | (flags & 1), index_count, index_offset, index_count, 0});
    w.Nop(4);
    return 0;
}

s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                       u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    return DrawIndirectCommon(cmdbuf, size, 0x24, 2, data_offset, shader_stage, vertex_sgpr_offset,
                              instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    return DrawIndirectCommon(cmdbuf, size, 0x25, 0, data_offset, shader_stage, vertex_sgpr_offset,
                              instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    if (cmdbuf == nullptr || size != 11 ||
        !ValidIndirect(shader_stage, vertex_sgpr_offset, instance_sgpr_offset)) {
        return -1;
    }
    Writer w{cmdbuf};
    // Seven packet dwords, two more than a single indirect draw needs, and the filler of four make
    // the required 11.
    w.Words({0xC0052C00 | (flags & 1), data_offset, SgprLocation(vertex_sgpr_offset, shader_stage),
             SgprLocation(instance_sgpr_offset, shader_stage), max_count, 16, 2});
    w.Nop(4);
    return 0;
}

// Accepts exactly the stages with a nonzero entry in indirect_sgpr_offsets. Indexed multi draws
// are therefore refused for stages 0, 1, 3 and 5, which sceGnmDrawIndirectMulti lets through.
static bool IndexedMultiStage(u32 stage) {
    return stage == 2 || stage == 4 || stage == 6;
}

s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                 u32 flags) {
    if (cmdbuf == nullptr || size != 11 ||
        !ValidIndirect(shader_stage, vertex_sgpr_offset, instance_sgpr_offset) ||
        !IndexedMultiStage(shader_stage)) {
        return -1;
    }
    Writer w{cmdbuf};
    w.Words({0xC0053800 | (flags & 1), data_offset, SgprLocation(vertex_sgpr_offset, shader_stage),
             SgprLocation(instance_sgpr_offset, shader_stage), max_count, 20, 0});
    w.Nop(4);
    return 0;
}

s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 shader_stage, u32 vertex_sgpr_offset,
                                      u32 instance_sgpr_offset, u32 flags) {
    if (cmdbuf == nullptr || size != 16 ||
        !ValidIndirect(shader_stage, vertex_sgpr_offset, instance_sgpr_offset) ||
        !IndexedMultiStage(shader_stage)) {
        return -1;
    }
    Writer w{cmdbuf};
    w.Nop(3);
    // The bit 0x40000000 is set only when a count address is given. The ten packet dwords sit
    // between two fillers of three, which gives 16.
    w.Words({0xC0089D00 | (flags & 1), data_offset, SgprLocation(vertex_sgpr_offset, shader_stage),
             SgprLocation(instance_sgpr_offset, shader_stage), count_addr != 0 ? 0x40000000u : 0u,
             max_count, static_cast<u32>(count_addr), static_cast<u32>(count_addr >> 32), 20, 0});
    w.Nop(3);
    return 0;
}

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags) {
    // OR-ing the three counts tests their top bits together, so each must stay below 0x80000000.
    if (cmdbuf == nullptr || size != 9 || ((threads_x | threads_y | threads_z) & 0x80000000)) {
        return -1;
    }
    Writer w{cmdbuf};
    // Bits 3 and 4 of `flags` join the fixed bit 0 in the last dword, and bit 0 goes to the
    // header: flags 0x19 gives 0xC0031503 and a last dword of 0x19.
    w.Words({0xC0031502 | (flags & 1), threads_x, threads_y, threads_z, 1 | (flags & 0x18)});
    w.Nop(4);
    return 0;
}

s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags) {
    if (cmdbuf == nullptr || size != 7) {
        return -1;
    }
    Writer w{cmdbuf};
    w.Words({0xC0011602 | (flags & 1), data_offset, 1 | (flags & 0x18)});
    w.Nop(4);
    return 0;
}

// Takes a full 64-bit address where sceGnmDispatchIndirect takes an offset, so the packet is one
// dword longer. The address must be nonzero and a multiple of 4.
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 modifier) {
    if (cmdbuf == nullptr || size != 8 || args == 0 || (args & 3) != 0) {
        return -1;
    }
    Writer w{cmdbuf};
    w.Words({0xC0021602 | (modifier & 1), static_cast<u32>(args), static_cast<u32>(args >> 32),
             1 | (modifier & 0x18)});
    w.Nop(4);
    return 0;
}

s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs_, u32 shader_modifier) {
    return VsShader(cmdbuf, size, vs_regs_, shader_modifier, false, true, 0);
}

s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs_, u32 shader_modifier) {
    return VsShader(cmdbuf, size, vs_regs_, shader_modifier, true, true, 0);
}

s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return PsShader(cmdbuf, size, ps_regs, PsForm::Base, false, true, 0);
}

s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return PsShader(cmdbuf, size, ps_regs, PsForm::V350, false, true, 0);
}

s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return PsShader(cmdbuf, size, ps_regs, PsForm::Base, true, true, 0);
}

s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return PsShader(cmdbuf, size, ps_regs, PsForm::V350, true, true, 0);
}

s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    return GsShader(cmdbuf, size, gs_regs, false);
}

s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    return GsShader(cmdbuf, size, gs_regs, true);
}

// Writes no context registers, so there is no update variant to share code with, and the length is
// only 8 plus 12 of filler.
s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 shader_modifier) {
    if (cmdbuf == nullptr || size < 20) {
        return -1;
    }
    if (es_regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer passed as argument");
        return -1;
    }
    u32 settings0 = 0;
    if (!ApplyModifier(shader_modifier, es_regs[2], settings0)) {
        LOG_ERROR(Lib_GnmDriver, "Invalid modifier mask");
        return -1;
    }
    if (es_regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address");
        return -1;
    }
    Writer w{cmdbuf};
    w.Sh(0x2CC8, {es_regs[0], 0});
    w.Sh(0x2CCA, {settings0, es_regs[3]});
    w.Nop(12);
    return 0;
}

s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config) {
    return HsShader(cmdbuf, size, hs_regs, ls_hs_config, false);
}

s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config) {
    return HsShader(cmdbuf, size, hs_regs, ls_hs_config, true);
}

s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 shader_modifier) {
    if (cmdbuf == nullptr || size < 23) {
        return -1;
    }
    if (ls_regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer passed as argument");
        return -1;
    }
    u32 settings0 = ls_regs[2];
    // A modifier confined to bits 6 to 9 replaces just those and keeps bits 24 and 25: 0x80 over
    // 0x010C0040 gives 0x010C0080. One that reaches further goes through ApplyModifier, which
    // replaces both fields.
    if (shader_modifier & ~0x3C0u) {
        if (!ApplyModifier(shader_modifier, ls_regs[2], settings0)) {
            LOG_ERROR(Lib_GnmDriver, "Invalid modifier mask");
            return -1;
        }
    } else if (shader_modifier != 0) {
        settings0 = shader_modifier | (ls_regs[2] & ~0x3C0u);
    }
    if (ls_regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address");
        return -1;
    }
    Writer w{cmdbuf};
    w.Sh(0x2D48, {ls_regs[0], 0});
    // Register 0x2D4B is written on its own here and again as the second half of the pair below.
    // The minimum of 23 dwords leaves three for this packet: 4 + 3 + 4 + 12.
    w.Skip(static_cast<u32>(
        AmdGpu::Liverpool::WritePacket(w.Here(), 0, 0x2D4B - ShRegBase, ls_regs[3]) - w.Here()));
    w.Sh(0x2D4A, {settings0, ls_regs[3]});
    w.Nop(12);
    return 0;
}

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) {
    return CsShader(cmdbuf, size, cs_regs, 0);
}

s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    return CsShader(cmdbuf, size, cs_regs, modifier);
}

s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 /*shader_modifier*/) {
    if (shader_id != 0) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return ORBIS_GNM_ERROR_UNSUPPORTED;
    }
    // The once flag lets several threads make the first call together; none gets past it before
    // both address words are in place.
    std::call_once(vs_once, [] { PlaceProgram(vs_regs.data(), shader_code); });
    return VsShader(cmdbuf, size, vs_regs.data(), 0, false, false, vs_regs[1]);
}

s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id) {
    // Each program has its own once flag and register block, so using one never prepares the
    // other.
    if (shader_id == 0) {
        std::call_once(ps0_once, [] { PlaceProgram(ps0_regs.data(), ps0_code); });
        return PsShader(cmdbuf, size, ps0_regs.data(), PsForm::Base, false, false, ps0_regs[1]);
    }
    if (shader_id == 1) {
        std::call_once(ps1_once, [] { PlaceProgram(ps1_regs.data(), ps1_code); });
        return PsShader(cmdbuf, size, ps1_regs.data(), PsForm::Base, false, false, ps1_regs[1]);
    }
    LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
    return ORBIS_GNM_ERROR_UNSUPPORTED;
}

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker) {
    return TextMarker(cmdbuf, size, marker, MarkerPush);
}

s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker) {
    return TextMarker(cmdbuf, size, marker, MarkerSet);
}

s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color) {
    if (cmdbuf == nullptr || marker == nullptr) {
        return -1;
    }
    const u32 len = static_cast<u32>(std::strlen(marker));
    // The count is larger than in TextMarker because the colour follows the text. For "abc" it is
    // 0 + 0 + 7, so `size` must be 9; the colour takes bytes 20 to 23 and zeros fill 24 to 35.
    const u32 n = len / 4 + (len / 8) * 2 + 7;
    if (size != n + 2) {
        return -1;
    }
    cmdbuf[0] = 0xC0001000 | ((n << 16) & 0x3FFF0000);
    cmdbuf[1] = MarkerColorPush;
    auto* bytes = reinterpret_cast<u8*>(cmdbuf);
    std::memcpy(bytes + 8, marker, len + 1);
    // The colour's place depends on the text length and need not be dword-aligned, so it is copied
    // as bytes.
    std::memcpy(bytes + 17 + len, &color, sizeof(color));
    std::memset(bytes + 21 + len, 0, (n + 2) * 4 - (21 + len));
    return 0;
}

s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    if (cmdbuf == nullptr || size != 6) {
        return -1;
    }
    // One NOP of six dwords whose first payload word is the marker value; a pop carries no text.
    Writer{cmdbuf}.Words({0xC0041000, MarkerPop, 0, 0, 0, 0});
    return 0;
}

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    if (cmdbuf == nullptr || size != 4) {
        return -1;
    }
    Writer{cmdbuf}.Words({0xC0021000, 0, 0, 0});
    return 0;
}

s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx) {
    // A null span would be written through, so it is refused like a wrong size.
    if (cmdbuf == nullptr || size != 7) {
        return -1;
    }
    // Each display buffer has one 8-byte label; an index past them would aim the wait elsewhere.
    constexpr u32 NumLabels = 16;
    if (buf_idx >= NumLabels) {
        return -1;
    }
    uintptr_t labels = 0;
    const s32 rc = VideoOut::sceVideoOutGetBufferLabelAddress(vo_handle, &labels);
    // The call returns the number of labels, which must agree with the limit that buf_idx was
    // tested against.
    ASSERT_MSG(rc == NumLabels, "sceVideoOutGetBufferLabelAddress call failed");
    // With labels at 0x1000, index 2 gives 0x1010. The two lowest bits are cleared as for memory
    // addresses in sceGnmComputeWaitOnAddress.
    const u64 label = (u64{labels} + u64{buf_idx} * 8) & ~u64{3};
    // 0x13 is the memory bit 0x10 plus compare function 3. The value compared against is 0, under
    // a mask of all ones.
    Writer{cmdbuf}.Words({0xC0053C00, 0x13, static_cast<u32>(label), static_cast<u32>(label >> 32),
                          0, 0xFFFFFFFF, 10});
    return 0;
}

s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, uintptr_t addr, u32 mask, u32 cmp_func,
                               u32 ref) {
    if (cmdbuf == nullptr || size != 14) {
        return -1;
    }
    // A value that fits in 16 bits is taken as a register number and passed on whole. Anything
    // larger is a memory address: 0x12345 sets bit 0x10 and goes out as 0x12344 with a high half
    // of 0.
    const bool memory = addr > 0xFFFF;
    Writer w{cmdbuf};
    w.Nop(4);
    w.Words({0xC0053C00, (cmp_func & 7) | (memory ? 0x10u : 0u),
             memory ? static_cast<u32>(addr) & ~3u : static_cast<u32>(addr),
             memory ? static_cast<u32>(static_cast<u64>(addr) >> 32) : 0u, ref, mask, 10});
    // Filler of 4, a packet of 7 and this filler of 3 make the required 14.
    w.Nop(3);
    return 0;
}

s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode) {
    if (cmdbuf == nullptr || size != 3 || prim_group_sz_minus_one > 0xFF ||
        partial_vs_wave_mode > 1 || wd_switch_only_on_eop_mode > 1) {
        return -1;
    }
    // The range check above keeps the group size within the low byte, clear of the mode at bit 16:
    // 0x3F with mode 1 gives 0x1003F. A single context write fills the three dwords exactly, so no
    // filler follows.
    Writer{cmdbuf}.Context(0xA2AA, {prim_group_sz_minus_one | ((partial_vs_wave_mode & 1) << 16)});
    return 0;
}

s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size) {
    if (cmdbuf == nullptr || size != 3) {
        return -1;
    }
    Writer{cmdbuf}.Context(0xA2AA, {0xFF});
    return 0;
}

u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    return DrawDefaults(cmdbuf, size, InitGeneration::Sdk100, 0);
}

// Uses the same Sdk100 rows as the plain form; only the value handed on as a293 differs.
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) {
    return DrawDefaults(cmdbuf, size, InitGeneration::Sdk100, 0x6020000);
}

u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) {
    return DrawDefaults(cmdbuf, size, InitGeneration::Sdk200, 0);
}

u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) {
    return DrawDefaults(cmdbuf, size, InitGeneration::Sdk350, 0);
}

u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) {
    return ContextDefaults(cmdbuf, size);
}

u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) {
    return ContextDefaults400(cmdbuf, size);
}

// Applies the same version limit as sceGnmDrawInitToDefaultContextStateInternalSize. Both helpers
// demand their exact length, so the two limits must stay equal or a span of the reported size
// would be refused.
u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size) {
    return static_cast<u32>(sdk_version) < 0x4000000 ? ContextDefaults(cmdbuf, size)
                                                     : ContextDefaults400(cmdbuf, size);
}

u32 sceGnmDrawInitToDefaultContextStateInternalSize() {
    return static_cast<u32>(sdk_version) < 0x4000000 ? 32 : 256;
}

u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    if (cmdbuf == nullptr || size < 256) {
        return 0;
    }
    Writer w{cmdbuf};
    w.Sh(0x2E16, {0xFFFFFFFF}, true);
    w.Sh(0x2E17, {0xFFFFFFFF}, true);
    w.Sh(0x2E15, {0x170}, true);
    w.Words({0xC0055800, 0x28000000, 0, 0, 0, 0, 10});
    // Three register writes of 3 dwords and a packet of 7 come to 16, and the filler brings the
    // total to 256.
    w.Nop(240);
    return 256;
}

uintptr_t sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    // Only the first call reaches the memory manager and stores the fixed address; later calls
    // return the stored value.
    if (tessellation_factors_ring_addr == ~uintptr_t{0}) {
        Common::Singleton<Core::MemoryManager>::Instance();
        tessellation_factors_ring_addr = 0x7F0000000;
    }
    return tessellation_factors_ring_addr;
}

// Logical and physical units are treated as numbered alike, so the mask comes back unchanged.
u32 sceGnmLogicalCuMaskToPhysicalCuMask(u64 /*unused*/, u32 logical_cu_mask) {
    LOG_INFO(Lib_GnmDriver, "called, logical_cu_mask: {}", logical_cu_mask);
    return logical_cu_mask;
}

} // namespace Libraries::GnmDriver
