/*
 * Builds the default-state command packets at compile time from a single table of register rows.
 * WriteInitRows drops the rows that an SDK generation does not have and encodes the rest as packet
 * dwords; with a null output it only counts them. MakeInitSequence runs it twice, once to size an
 * array and once to fill it. Size checks on the three resulting constants make a table edit that
 * changes a length fail to compile.
 */
#pragma once

#include <array>
#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

// The default-state packets that precede the first graphics submission of every frame, by the
// game's SDK generation.
enum class InitGeneration : u32 { Sdk100, Sdk200, Sdk350 };

// One table entry. The kind picks the packet header and decides how reg and values are read. Row
// 0x2C07, for example, writes 0x1FF for Sdk100 and 0x1701FF for the two later generations.
struct InitRow {
    enum class Kind : u8 { ClearState, Sh, Context, Uconfig, NumInstances, Context3 };
    Kind kind;
    // Full register number. The writer subtracts the base of the register's range: 0x2C00 for Sh,
    // 0xA000 for Context and Context3, 0xC000 for Uconfig. ClearState and NumInstances rows do not
    // use it.
    u32 reg;
    std::array<u32, 3> values; // one per generation; Context3 uses all three as its values
    InitGeneration first;      // the first generation that has the row
};

// Rows in submission order; every other form of the defaults is derived from this list.
inline constexpr std::array InitRows = {
    InitRow{InitRow::Kind::ClearState, 0, {0, 0, 0}, InitGeneration::Sdk100},
    InitRow{
        InitRow::Kind::Sh, 0x2E16, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, InitGeneration::Sdk100},
    InitRow{
        InitRow::Kind::Sh, 0x2E17, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Sh, 0x2E15, {0, 0, 0}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA2F9, {0x2D, 0x2D, 0x2D}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA282, {0x8, 0x8, 0x8}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA280, {0x80008, 0x80008, 0x80008}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context,
            0xA281,
            {0xFFFF0000, 0xFFFF0000, 0xFFFF0000},
            InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA204, {0, 0, 0}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA206, {0x43F, 0x43F, 0x43F}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA083, {0xFFFF, 0xFFFF, 0xFFFF}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA317, {0x10, 0x10, 0x10}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context,
            0xA2FA,
            {0x3F800000, 0x3F800000, 0x3F800000},
            InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context,
            0xA2FC,
            {0x3F800000, 0x3F800000, 0x3F800000},
            InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context,
            0xA2FB,
            {0x3F800000, 0x3F800000, 0x3F800000},
            InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context,
            0xA2FD,
            {0x3F800000, 0x3F800000, 0x3F800000},
            InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA202, {0xCC0010, 0xCC0010, 0xCC0010}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context,
            0xA30E,
            {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
            InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context,
            0xA30F,
            {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
            InitGeneration::Sdk100},
    InitRow{InitRow::Kind::NumInstances, 0, {1, 1, 1}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Sh, 0x2C07, {0x1FF, 0x1701FF, 0x1701FF}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Sh, 0x2C46, {0x1FF, 0x1701FD, 0x1701FD}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Sh, 0x2C87, {0x1FF, 0x1701FF, 0x1701FF}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Sh, 0x2CC7, {0x1FF, 0x1701FD, 0x1701FD}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Sh, 0x2D07, {0, 0x17, 0x17}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Sh, 0x2D47, {0x1FF, 0x1701FD, 0x1701FD}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Sh, 0x2C47, {0, 0x1C, 0x1C}, InitGeneration::Sdk200},
    InitRow{InitRow::Kind::Context, 0xA1B1, {0x2, 0x2, 0x2}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA101, {0, 0, 0}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context,
            0xA100,
            {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
            InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA103, {0, 0, 0}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA284, {0, 0, 0}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA290, {0, 0, 0}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA2AE, {0, 0, 0}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA102, {0, 0, 0}, InitGeneration::Sdk350},
    InitRow{InitRow::Kind::Context, 0xA292, {0, 0, 0}, InitGeneration::Sdk100},
    InitRow{
        InitRow::Kind::Context, 0xA293, {0x6000000, 0x6020000, 0x6020000}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA2F8, {0, 0, 0}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA2DE, {0x1E9, 0x1E9, 0x1E9}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context3, 0xA295, {0x100, 0x100, 0x4}, InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Uconfig,
            0xC200,
            {0xE0000000, 0xE0000000, 0xE0000000},
            InitGeneration::Sdk100},
    InitRow{InitRow::Kind::Context, 0xA2AA, {0xFF, 0xFF, 0xFF}, InitGeneration::Sdk350},
};

// What to take from the rows.
struct InitFilter {
    // Selects the column of values and hides rows whose first generation is later.
    InitGeneration generation;
    bool skip_clear_state;
    // ClearState and NumInstances rows are still written with this set; leaving out the former
    // takes skip_clear_state.
    bool contexts_only;    // drop the SH and UCONFIG writes
    // Because 0 means no override, this field cannot force the register to 0.
    u32 reg_a293_override; // 0 keeps the row's value
};

// Writes the filtered rows at `out` (when not null) and returns the number of dwords.
constexpr u32 WriteInitRows(u32* out, InitFilter filter) {
    // Advances even when nothing is stored, so a counting pass and a writing pass with the same
    // filter agree. There is no bounds check: a non-null `out` must have room for the count that
    // the null pass returns.
    u32 n = 0;
    const auto put = [&](u32 word) {
        if (out != nullptr) {
            out[n] = word;
        }
        ++n;
    };
    // The enumerator serves both as the column index and as the age order in the test below, so
    // the enumerators must stay 0, 1, 2 from oldest to newest.
    const u32 g = static_cast<u32>(filter.generation);
    for (const InitRow& row : InitRows) {
        // Row 0x2C47 starts at Sdk200 (1), so for Sdk100 (0) it is skipped and the 0 in its first
        // column is only a filler.
        if (static_cast<u32>(row.first) > g) {
            continue;
        }
        u32 value = row.values[g];
        if (row.reg == 0xA293 && filter.reg_a293_override != 0) {
            value = filter.reg_a293_override;
        }
        switch (row.kind) {
        case InitRow::Kind::ClearState:
            if (!filter.skip_clear_state) {
                // Bits 16 to 29 of each header hold the number of following dwords minus one: 0
                // here for one dword, 1 for an offset and a value, 3 for the offset and three
                // values of Context3. A change to the payload must change the header too.
                put(0xC0001200);
                put(0);
            }
            break;
        case InitRow::Kind::Sh:
            if (!filter.contexts_only) {
                put(0xC0017600);
                // The packet carries an offset within the range, so register 0x2E16 goes out as
                // 0x216.
                put(row.reg - 0x2C00);
                put(value);
            }
            break;
        case InitRow::Kind::Uconfig:
            if (!filter.contexts_only) {
                put(0xC0017900);
                put(row.reg - 0xC000);
                put(value);
            }
            break;
        case InitRow::Kind::Context:
            put(0xC0016900);
            put(row.reg - 0xA000);
            put(value);
            break;
        case InitRow::Kind::Context3:
            // One packet fills three consecutive registers starting at reg. Row 0xA295 gives
            // 0xA295, 0xA296 and 0xA297 the values 0x100, 0x100 and 0x4 in every generation, since
            // the columns are not per generation here.
            put(0xC0036900);
            put(row.reg - 0xA000);
            put(row.values[0]);
            put(row.values[1]);
            put(row.values[2]);
            break;
        case InitRow::Kind::NumInstances:
            put(0xC0002F00);
            put(value);
            break;
        }
    }
    return n;
}

// The filter is constexpr so that the count it yields can be the array's length. Both passes must
// use this same filter, or the array would end up too short or keep trailing zeros.
template <InitGeneration G>
constexpr auto MakeInitSequence() {
    constexpr InitFilter filter{G, false, false, 0};
    std::array<u32, WriteInitRows(nullptr, filter)> words{};
    WriteInitRows(words.data(), filter);
    return words;
}

inline constexpr auto InitSequence = MakeInitSequence<InitGeneration::Sdk100>();
inline constexpr auto InitSequence200 = MakeInitSequence<InitGeneration::Sdk200>();
inline constexpr auto InitSequence350 = MakeInitSequence<InitGeneration::Sdk350>();
// Later generations only add rows of three dwords: Sdk200 gains 0x2C47 (117 + 3 = 120), and Sdk350
// gains 0xA102 and 0xA2AA (120 + 6 = 126). Adding or removing a row means updating these numbers.
static_assert(InitSequence.size() == 117);
static_assert(InitSequence200.size() == 120);
static_assert(InitSequence350.size() == 126);

// The sequence for a game compiled with `sdk_version` (compared unsigned).
std::span<const u32> InitSequenceFor(u32 sdk_version);

} // namespace Libraries::GnmDriver
