#version 450
// Converts between a guest tiling layout and linear element order, eight elements of a row per
// invocation (two rows of 16-byte moves for 32-bit elements where the layout keeps quads whole).
// Built once per element width (BPP) and for micro or macro tiling (MACRO); the tiling
// parameters are specialisation constants. One dispatch covers one mip level, with the
// invocation grid laid over its columns, rows and slices, so no invocation divides to find its
// place: integer division has no vector form on CPU devices and cost more than the rest.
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

// An invocation moves the eight elements of one micro-tile row. Everything but the element's
// place inside its micro tile is the same for the whole row, so addresses are split into a row
// part, computed once, and an element part.

// Bytes before the row's micro tile in a micro tiled level.
uint MicroRow(uint x, uint y, uint slice, uint pitch, uint height, uint thickness) {
    uint micro_tile_bytes = 64 * thickness * BPE * NUM_SAMPLES;
    uint slice_bytes = pitch * height * thickness * BPE * NUM_SAMPLES;
    return (slice / thickness) * slice_bytes + ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes;
}

uint MicroAddress(uint row, uint x, uint y, uint slice, uint thickness) {
    return row + ElementOffset(PixelIndex(x, y, slice, thickness));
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

uint MacroAddress(MacroRow row, uint x, uint y, uint slice) {
    uint element = ElementOffset(PixelIndex(x, y, slice, T));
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

// Moves the elements of one row from x on, at most eight, one at a time.
#if MACRO
void MoveRow(uint x, uint y, uint slice, uint texel, uint micro_row, MacroRow macro_row,
             bool micro_tiled, uint micro_thickness) {
#else
void MoveRow(uint x, uint y, uint slice, uint texel, uint micro_row) {
#endif
    for (uint i = 0; i < 8; ++i) {
        // Past the row (a pitch need not be a multiple of eight) or past the level's last
        // element (the grid was rounded up to whole slices).
        if (x + i >= level.pitch || texel + i >= level.count) {
            return;
        }
        const uint index = level.linear_base + texel + i;
#if MACRO
        const uint address = micro_tiled
                                 ? MicroAddress(micro_row, x + i, y, slice, micro_thickness)
                                 : MacroAddress(macro_row, x + i, y, slice);
#else
        const uint address = MicroAddress(micro_row, x + i, y, slice, MICRO_TILE_THICKNESS);
#endif
        const uint tiled_index = (level.offset + address) / BPE;
        if (IS_TILER != 0) {
            tiled[tiled_index] = linear_data[index];
        } else {
            linear_data[index] = tiled[tiled_index];
        }
    }
}

void main() {
    const uint pitch = level.pitch;
    const uint height = level.height;
    const uint x = gl_GlobalInvocationID.x * 8;
    const uint slice = level.slice_base + gl_GlobalInvocationID.z;
#if BPP == 32
    // Where quads are contiguous an invocation moves two rows; the grid is dispatched over half
    // the rows then.
    const bool quads = MICRO_TILE_MODE != 0 && NUM_SAMPLES == 1;
    const uint y = quads ? gl_GlobalInvocationID.y * 2 : gl_GlobalInvocationID.y;
#else
    const uint y = gl_GlobalInvocationID.y;
#endif
    if (x >= pitch || y >= height) {
        return;
    }
    const uint texel = (slice * height + y) * pitch + x;
#if MACRO
    const bool micro_tiled = level.micro_tiled != 0;
    const uint micro_thickness = min(MICRO_TILE_THICKNESS, 4u);
    const uint micro_row = MicroRow(x, y, slice, pitch, height, micro_thickness);
    const MacroRow macro_row = MacroRowOf(x, y, slice, pitch, height);
#else
    const uint micro_row = MicroRow(x, y, slice, pitch, height, MICRO_TILE_THICKNESS);
#endif
#if BPP == 32
    if (quads) {
        const uint index = level.linear_base + texel;
        const bool whole = x + 8 <= pitch && y + 1 < height && texel + pitch + 8 <= level.count &&
                           index % 4 == 0 && pitch % 4 == 0;
        uint starts[4];
        bool aligned = whole;
#if MACRO
        // The level's tiling is the same for every invocation: one branch around the loop
        // rather than a choice per quad, which would compute both addresses each time.
        if (micro_tiled) {
            for (uint q = 0; q < 4; ++q) {
                starts[q] =
                    level.offset + MicroAddress(micro_row, x + 2 * q, y, slice, micro_thickness);
            }
        } else {
            for (uint q = 0; q < 4; ++q) {
                starts[q] = level.offset + MacroAddress(macro_row, x + 2 * q, y, slice);
            }
        }
#else
        for (uint q = 0; q < 4; ++q) {
            starts[q] =
                level.offset + MicroAddress(micro_row, x + 2 * q, y, slice, MICRO_TILE_THICKNESS);
        }
#endif
        for (uint q = 0; q < 4; ++q) {
            aligned = aligned && starts[q] % 16 == 0;
        }
        if (aligned) {
            const uint upper = index / 4;
            const uint lower = (index + pitch) / 4;
            if (IS_TILER != 0) {
                const uvec4 a = linear_quads[upper];
                const uvec4 b = linear_quads[upper + 1];
                const uvec4 c = linear_quads[lower];
                const uvec4 d = linear_quads[lower + 1];
                tiled_quads[starts[0] / 16] = uvec4(a.xy, c.xy);
                tiled_quads[starts[1] / 16] = uvec4(a.zw, c.zw);
                tiled_quads[starts[2] / 16] = uvec4(b.xy, d.xy);
                tiled_quads[starts[3] / 16] = uvec4(b.zw, d.zw);
            } else {
                const uvec4 q0 = tiled_quads[starts[0] / 16];
                const uvec4 q1 = tiled_quads[starts[1] / 16];
                const uvec4 q2 = tiled_quads[starts[2] / 16];
                const uvec4 q3 = tiled_quads[starts[3] / 16];
                linear_quads[upper] = uvec4(q0.xy, q1.xy);
                linear_quads[upper + 1] = uvec4(q2.xy, q3.xy);
                linear_quads[lower] = uvec4(q0.zw, q1.zw);
                linear_quads[lower + 1] = uvec4(q2.zw, q3.zw);
            }
            return;
        }
#if MACRO
        MoveRow(x, y, slice, texel, micro_row, macro_row, micro_tiled, micro_thickness);
        if (y + 1 < height) {
            MoveRow(x, y + 1, slice, texel + pitch, micro_row, macro_row, micro_tiled,
                    micro_thickness);
        }
#else
        MoveRow(x, y, slice, texel, micro_row);
        if (y + 1 < height) {
            MoveRow(x, y + 1, slice, texel + pitch, micro_row);
        }
#endif
        return;
    }
#endif
#if MACRO
    MoveRow(x, y, slice, texel, micro_row, macro_row, micro_tiled, micro_thickness);
#else
    MoveRow(x, y, slice, texel, micro_row);
#endif
}
