#version 450
// Converts between a guest tiling layout and linear element order, eight elements of a row per
// invocation in each slice of a thick micro tile (two rows of 16-byte moves for 32-bit elements
// where the layout keeps quads whole).
// Built once per element width (BPP) and for micro or macro tiling (MACRO); the tiling
// parameters are specialisation constants. One dispatch covers one mip level, with the
// invocation grid laid over its columns, rows and slabs of slices, so no invocation divides to
// find its place: integer division has no vector form on CPU devices and cost more than the rest.
// Devices that run both sides of a branch where it is not a constant run all of this shader that
// the specialisation leaves; branches on anything else guard little code.
#extension GL_EXT_shader_8bit_storage : require
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_scalar_block_layout : require

layout(local_size_x = 8, local_size_y = 8) in;

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 1;
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
#if MACRO
layout(constant_id = 4) const uint ARRAY_MODE = 4;
layout(constant_id = 5) const uint PIPE_CONFIG = 12;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 16;
layout(constant_id = 9) const uint NUM_BANK_BITS = 4;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 512;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 2;
#endif

#if BPP == 8
#define ELEMENT uint8_t
#elif BPP == 16
#define ELEMENT uint16_t
#elif BPP == 32
#define ELEMENT uint
#elif BPP == 64
#define ELEMENT uvec2
#elif BPP == 96
struct Element96 {
    uint x;
    uint y;
    uint z;
};
#define ELEMENT Element96
#elif BPP == 128
#define ELEMENT uvec4
#endif

const uint BPE = BPP / 8;

layout(std430, binding = 0) buffer TiledData {
    ELEMENT tiled[];
};
layout(std430, binding = 1) buffer LinearData {
    ELEMENT linear_data[];
};
#if BPP == 32
// The same buffers seen 16 bytes at a time: a 2 x 2 quad of 32-bit elements is contiguous in
// every layout but the display one, and four elements of a row are in linear order.
layout(std430, binding = 0) buffer TiledQuads {
    uvec4 tiled_quads[];
};
layout(std430, binding = 1) buffer LinearQuads {
    uvec4 linear_quads[];
};
#endif
// One mip level, the unit of a dispatch. Per-invocation reads of a uniform buffer cost more than
// the tiling itself on CPU devices; push constants cost nothing.
layout(push_constant) uniform Level {
    uint pitch;
    uint height;
    // Byte offset of the level in the tiled data.
    uint offset;
    // Elements of the levels before this one in the linear data.
    uint linear_base;
    // Elements of this level that the pass covers.
    uint count;
    // Whether the level is micro tiled inside a macro tiled surface.
    uint micro_tiled;
    uint bank_swizzle;
    // First slice of this dispatch: levels with more slices than one dispatch may hold take
    // several.
    uint slice_base;
} level;

uint Bit(uint value, uint bit) {
    return (value >> bit) & 1u;
}

uint PixelIndex(uint x, uint y, uint z, uint thickness) {
    uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    if (MICRO_TILE_MODE == 0) {
#if BPP == 8
        return x0 | x1 << 1 | x2 << 2 | y1 << 3 | y0 << 4 | y2 << 5;
#elif BPP == 16
        return x0 | x1 << 1 | x2 << 2 | y0 << 3 | y1 << 4 | y2 << 5;
#elif BPP == 32
        return x0 | x1 << 1 | y0 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
#elif BPP == 64
        return x0 | y0 << 1 | x1 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
#else
        return x0 | y0 << 1 | x1 << 2 | y1 << 3 | x2 << 4 | y2 << 5;
#endif
    }
    if (MICRO_TILE_MODE == 1 || MICRO_TILE_MODE == 2) {
        return x0 | y0 << 1 | x1 << 2 | y1 << 3 | x2 << 4 | y2 << 5;
    }
#if BPP <= 16
    uint index = x0 | y0 << 1 | x1 << 2 | y1 << 3 | z0 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#elif BPP == 32
    uint index = x0 | y0 << 1 | x1 << 2 | z0 << 3 | y1 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#else
    uint index = x0 | y0 << 1 | z0 << 2 | x1 << 3 | y1 << 4 | z1 << 5 | x2 << 6 | y2 << 7;
#endif
    if (thickness == 8) {
        index |= z2 << 8;
    }
    return index;
}

uint ElementOffset(uint pixel) {
    return MICRO_TILE_MODE == 2 ? pixel * BPP * NUM_SAMPLES / 8 : pixel * BPP / 8;
}

// Bytes before the row's micro tile in a micro tiled level.
uint MicroRow(uint x, uint y, uint slice, uint pitch, uint height, uint thickness) {
    uint micro_tile_bytes = 64 * thickness * BPE * NUM_SAMPLES;
    uint slice_bytes = pitch * height * thickness * BPE * NUM_SAMPLES;
    return (slice / thickness) * slice_bytes + ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes;
}

#if MACRO
bool IsPrt() {
    return ARRAY_MODE == 5 || ARRAY_MODE == 6 || ARRAY_MODE == 9 || ARRAY_MODE == 10 ||
           ARRAY_MODE == 11 || ARRAY_MODE == 15;
}

bool Is3D() {
    return ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14;
}

const uint T = MICRO_TILE_THICKNESS;
const uint P = PIPE_CONFIG == 0 ? 2 : 8;
const uint PIPE_BITS = PIPE_CONFIG == 0 ? 1 : 3;
const uint FULL_MICRO_TILE_BYTES = 64 * T * BPE * NUM_SAMPLES;
// Thin micro tiles larger than the tile split are stored as several slices of split size.
const bool SPLIT = FULL_MICRO_TILE_BYTES > TILE_SPLIT_BYTES && T == 1;
const uint MICRO_TILE_BYTES = SPLIT ? TILE_SPLIT_BYTES : FULL_MICRO_TILE_BYTES;
const uint SLICES_PER_TILE = SPLIT ? FULL_MICRO_TILE_BYTES / TILE_SPLIT_BYTES : 1;
const bool SPLIT_ROTATES = ARRAY_MODE == 4 || ARRAY_MODE == 6 || ARRAY_MODE == 11 ||
                           ARRAY_MODE == 12;

struct MacroRow {
    // Byte offset of the row's micro tile within split slice 0.
    uint total;
    uint slice_bytes;
    uint pipe;
    // Bank bits before the split slice's rotation.
    uint bank;
};

MacroRow MacroRowOf(uint x, uint y, uint slice, uint pitch, uint height) {
    const uint macro_pitch = 8 * BANK_WIDTH * P * MACRO_TILE_ASPECT;
    const uint macro_height = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    uint macro_bytes =
        MICRO_TILE_BYTES * (macro_pitch / 8) * (macro_height / 8) / (P * NUM_BANKS);
    uint macro_offset = ((y / macro_height) * (pitch / macro_pitch) + x / macro_pitch) * macro_bytes;
    MacroRow row;
    row.slice_bytes = (pitch / macro_pitch) * (height / macro_height) * macro_bytes;
    uint tile_offset =
        (((y / 8) % BANK_HEIGHT) * BANK_WIDTH + ((x / 8) / P) % BANK_WIDTH) * MICRO_TILE_BYTES;
    row.total = row.slice_bytes * (SLICES_PER_TILE * (slice / T)) + macro_offset + tile_offset;

    if (IsPrt()) {
        x %= macro_pitch;
        y %= macro_height;
    }
    uint tx = x / 8;
    uint ty = y / 8;
    uint pipe = 0;
    if (PIPE_CONFIG == 0) {
        pipe = Bit(tx, 0) ^ Bit(ty, 0);
    } else if (PIPE_CONFIG == 10) {
        pipe = (Bit(tx, 1) ^ Bit(ty, 0) ^ Bit(tx, 2)) | (Bit(tx, 0) ^ Bit(ty, 1)) << 1 |
               (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
    } else {
        pipe = (Bit(tx, 0) ^ Bit(ty, 0) ^ Bit(tx, 1)) | (Bit(tx, 1) ^ Bit(ty, 1)) << 1 |
               (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
    }
    if (Is3D()) {
        pipe ^= (max(1u, P / 2 - 1) * (slice / T)) % P;
    }
    row.pipe = pipe;

    uint bx = tx / (BANK_WIDTH * P);
    uint by = ty / BANK_HEIGHT;
    uint bank;
    if (NUM_BANKS == 16) {
        bank = (Bit(bx, 0) ^ Bit(by, 3)) | (Bit(bx, 1) ^ Bit(by, 2) ^ Bit(by, 3)) << 1 |
               (Bit(bx, 2) ^ Bit(by, 1)) << 2 | (Bit(bx, 3) ^ Bit(by, 0)) << 3;
    } else if (NUM_BANKS == 8) {
        bank = (Bit(bx, 0) ^ Bit(by, 2)) | (Bit(bx, 1) ^ Bit(by, 1) ^ Bit(by, 2)) << 1 |
               (Bit(bx, 2) ^ Bit(by, 0)) << 2;
    } else if (NUM_BANKS == 4) {
        bank = (Bit(bx, 0) ^ Bit(by, 1)) | (Bit(bx, 1) ^ Bit(by, 0)) << 1;
    } else {
        bank = Bit(bx, 0) ^ Bit(by, 0);
    }
    uint slice_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 7 || ARRAY_MODE == 8) {
        slice_rotation = (NUM_BANKS / 2 - 1) * (slice / T);
    } else if (Is3D()) {
        slice_rotation = max(1u, P / 2 - 1) * (slice / T) / P;
    }
    row.bank = bank ^ (level.bank_swizzle + slice_rotation);
    return row;
}

// Address of the element at byte offset `element` in the row's micro tile.
uint MacroAddress(MacroRow row, uint element) {
    uint split_slice = 0;
    if (SPLIT) {
        split_slice = element / TILE_SPLIT_BYTES;
        element %= TILE_SPLIT_BYTES;
    }
    uint total = row.total + row.slice_bytes * split_slice + element;
    uint split_rotation = SPLIT_ROTATES ? (NUM_BANKS / 2 + 1) * split_slice : 0;
    uint bank = (row.bank ^ split_rotation) % NUM_BANKS;
    return (total % 256) | row.pipe << 8 | bank << (8 + PIPE_BITS) |
           (total / 256) << (8 + PIPE_BITS + NUM_BANK_BITS);
}
#endif

#if MACRO
// Micro tiled levels of a macro tiled surface are at most four slices thick.
const uint MICRO_THICKNESS = MICRO_TILE_THICKNESS > 4 ? 4 : MICRO_TILE_THICKNESS;
#else
const uint MICRO_THICKNESS = MICRO_TILE_THICKNESS;
#endif
// An invocation moves its rows in this many consecutive slices of one micro tile. The row's part
// of the address is then computed once for all of them, and the invocation reads whole runs of
// the micro tile instead of leaving the slices interleaved with its own to other workgroups.
const uint DEPTH = MICRO_TILE_THICKNESS > 4 ? 4 : MICRO_TILE_THICKNESS;
#if BPP == 32
// A 2 x 2 quad of 32-bit elements is contiguous in every layout but the display one, and four
// elements of a row are in linear order: an invocation then moves two rows 16 bytes at a time.
const bool QUADS = MICRO_TILE_MODE != 0 && NUM_SAMPLES == 1;
#else
const bool QUADS = false;
#endif
const uint ROWS = QUADS ? 2 : 1;

// The invocation's micro tile. Everything but an element's place inside the tile is the same for
// all its elements, so an address is a tile part, computed once, and an element part. Without a
// tile split, with total = `tile_total` + the element's byte offset in the tile, the address is
// `tile_base` + the low eight bits of total + the rest shifted up by `high_shift`: past the pipe
// and bank bits in a macro tiled level, by eight (in place) in a micro tiled one. The level's
// form is thus chosen once per invocation and costs every element a few additions.
uint tile_base;
uint tile_total;
uint high_shift;
// Thickness of the level's pixel order.
uint thickness;
#if MACRO
bool micro_level;
MacroRow macro_row;
#endif

void SetTile(uint x, uint y, uint slice) {
    const uint micro_total = MicroRow(x, y, slice, level.pitch, level.height, MICRO_THICKNESS);
#if MACRO
    micro_level = level.micro_tiled != 0;
    macro_row = MacroRowOf(x, y, slice, level.pitch, level.height);
    const uint pipe_bank = macro_row.pipe << 8 | (macro_row.bank % NUM_BANKS) << (8 + PIPE_BITS);
    tile_base = level.offset + (micro_level ? 0 : pipe_bank);
    tile_total = micro_level ? micro_total : macro_row.total;
    high_shift = micro_level ? 8 : 8 + PIPE_BITS + NUM_BANK_BITS;
    thickness = micro_level ? MICRO_THICKNESS : T;
#else
    tile_base = level.offset;
    tile_total = micro_total;
    high_shift = 8;
    thickness = MICRO_TILE_THICKNESS;
#endif
}

// Address in the tiled data of the byte at offset `element` of the invocation's micro tile.
uint Place(uint element) {
#if MACRO
    if (SPLIT) {
        return level.offset +
               (micro_level ? tile_total + element : MacroAddress(macro_row, element));
    }
#endif
    const uint total = tile_total + element;
    return tile_base + (total & 255u) + ((total >> 8) << high_shift);
}

// Byte offset in a micro tile of the element at (x, y, z), taking bits 0 to 2 of each.
uint Offset(uint x, uint y, uint z) {
    return ElementOffset(PixelIndex(x, y, z, thickness));
}

void MoveElement(uint address, uint index) {
    const uint tiled_index = address / BPE;
    if (IS_TILER != 0) {
        tiled[tiled_index] = linear_data[index];
    } else {
        linear_data[index] = tiled[tiled_index];
    }
}

// An invocation moves eight elements of a row (from x, a multiple of eight), ROWS rows from y, each
// in DEPTH slices from `slice`. Column, row and slice bits of an element's offset in its micro tile
// are apart, so the offsets add; and as the tile's own part of the address is a whole number of
// 256-byte blocks where there is more than one slice, the step to another slice is the same for
// every element.
void main() {
    const uint pitch = level.pitch;
    const uint height = level.height;
    const uint x = gl_GlobalInvocationID.x * 8;
    const uint y = gl_GlobalInvocationID.y * ROWS;
    const uint slice = level.slice_base + gl_GlobalInvocationID.z * DEPTH;
    if (x >= pitch || y >= height) {
        return;
    }
    SetTile(x, y, slice);
    const uint slice_elements = pitch * height;
    const uint texel = (slice * height + y) * pitch + x;
    const uint index = level.linear_base + texel;
    const uint origin = Offset(0, y, slice);
    const uint first = Place(origin);
    uint steps[4];
    for (uint k = 0; k < DEPTH; ++k) {
        steps[k] = Place(origin + Offset(0, 0, k)) - first;
    }
    // Only at the edges do the rows end inside the invocation (a pitch need not be a multiple of
    // eight) or the level's last element come first (the grid was rounded up to whole slabs).
    const bool whole = x + 8 <= pitch && y + ROWS <= height &&
                       texel + (DEPTH - 1) * slice_elements + (ROWS - 1) * pitch + 8 <= level.count;
    bool done = false;
#if BPP == 32
    if (QUADS) {
        uint starts[4];
        bool aligned = whole && index % 4 == 0 && pitch % 4 == 0;
        for (uint q = 0; q < 4; ++q) {
            starts[q] = Place(origin + Offset(2 * q, 0, 0));
            aligned = aligned && starts[q] % 16 == 0;
        }
        for (uint k = 0; k < DEPTH; ++k) {
            aligned = aligned && steps[k] % 16 == 0;
        }
        if (aligned) {
            for (uint k = 0; k < DEPTH; ++k) {
                const uint upper = (index + k * slice_elements) / 4;
                const uint lower = upper + pitch / 4;
                const uint step = steps[k];
                if (IS_TILER != 0) {
                    const uvec4 a = linear_quads[upper];
                    const uvec4 b = linear_quads[upper + 1];
                    const uvec4 c = linear_quads[lower];
                    const uvec4 d = linear_quads[lower + 1];
                    tiled_quads[(starts[0] + step) / 16] = uvec4(a.xy, c.xy);
                    tiled_quads[(starts[1] + step) / 16] = uvec4(a.zw, c.zw);
                    tiled_quads[(starts[2] + step) / 16] = uvec4(b.xy, d.xy);
                    tiled_quads[(starts[3] + step) / 16] = uvec4(b.zw, d.zw);
                } else {
                    const uvec4 q0 = tiled_quads[(starts[0] + step) / 16];
                    const uvec4 q1 = tiled_quads[(starts[1] + step) / 16];
                    const uvec4 q2 = tiled_quads[(starts[2] + step) / 16];
                    const uvec4 q3 = tiled_quads[(starts[3] + step) / 16];
                    linear_quads[upper] = uvec4(q0.xy, q1.xy);
                    linear_quads[upper + 1] = uvec4(q2.xy, q3.xy);
                    linear_quads[lower] = uvec4(q0.zw, q1.zw);
                    linear_quads[lower + 1] = uvec4(q2.zw, q3.zw);
                }
            }
        }
        done = aligned;
    } else
#endif
    if (whole) {
        for (uint r = 0; r < ROWS; ++r) {
            const uint row = Offset(0, y + r, slice);
            for (uint i = 0; i < 8; ++i) {
                const uint address = Place(row + Offset(i, 0, 0));
                for (uint k = 0; k < DEPTH; ++k) {
                    MoveElement(address + steps[k], index + k * slice_elements + r * pitch + i);
                }
            }
        }
        done = true;
    }
    // The rest one element at a time. Devices that run both sides of a branch run this loop's
    // body once when it has nothing to do, rather than a copy of the whole move.
    const uint rest = done ? 0 : 8 * ROWS * DEPTH;
    for (uint e = 0; e < rest; ++e) {
        const uint i = e % 8;
        const uint r = (e / 8) % ROWS;
        const uint k = e / (8 * ROWS);
        const uint at = texel + k * slice_elements + r * pitch + i;
        if (x + i < pitch && y + r < height && at < level.count) {
            MoveElement(Place(Offset(i, y + r, slice + k)), level.linear_base + at);
        }
    }
}
