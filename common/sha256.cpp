// SHA-256 (FIPS 180-4), used to verify prebuilt cache records against their manifest.
#include <array>
#include <cstring>

#include "common/sha256.h"

namespace {

// Compress adds one entry in each of its 64 rounds, so the order matters.
constexpr std::array<u32, 64> RoundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
};

// Rotates right; n must be 1 to 31, because n = 0 would shift by the full 32 bits, which is
// undefined. Rotr(1, 7) gives 0x02000000.
constexpr u32 Rotr(u32 x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Folds one block into the running state h. It reads exactly 64 bytes, one at a time, so block
// needs no alignment.
void Compress(std::array<u32, 8>& h, const u8* block) {
    std::array<u32, 64> w;
    for (int i = 0; i < 16; ++i) {
        // Words are read big-endian: bytes 61 62 63 80 become 0x61626380 on any host. Widening to
        // u32 first keeps the shift by 24 out of signed int.
        w[i] = (u32{block[i * 4]} << 24) | (u32{block[i * 4 + 1]} << 16) |
               (u32{block[i * 4 + 2]} << 8) | u32{block[i * 4 + 3]};
    }
    // Each new word needs those 2, 7, 15 and 16 places back, so the schedule has to be filled in
    // ascending order.
    for (int i = 16; i < 64; ++i) {
        const u32 s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const u32 s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The eighth working variable is called k because h already names the state array.
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const u32 s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        const u32 ch = (e & f) ^ (~e & g);
        const u32 t1 = k + s1 + ch + RoundConstants[i] + w[i];
        const u32 s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        const u32 maj = (a & b) ^ (a & c) ^ (b & c);
        const u32 t2 = s0 + maj;
        // The variables shift from the last to the first, so each is read before it is
        // overwritten; e must take d + t1 before d takes c.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, not replacing it, chains each block to those before it.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

} // namespace

void kel_sha256(const void* data, size_t len, u8 out[32]) {
    std::array<u32, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const u8* bytes = static_cast<const u8*>(data);
    size_t full = len / 64;
    for (size_t i = 0; i < full; ++i) {
        Compress(h, bytes + i * 64);
    }
    // The tail, the 0x80 marker and the bit length, in one or two final blocks.
    std::array<u8, 128> tail{};
    const size_t rest = len % 64;
    // Skipping the copy when nothing is left over means data is never read for len 0.
    if (rest != 0) {
        std::memcpy(tail.data(), bytes + full * 64, rest);
    }
    tail[rest] = 0x80;
    // The marker takes one byte and the length eight: 55 left-over bytes fill 64 exactly, while 56
    // need a second block.
    const size_t tail_len = rest < 56 ? 64 : 128;
    const u64 bits = static_cast<u64>(len) * 8;
    // The length goes big-endian into the last eight bytes of the final block, lowest byte last.
    for (int i = 0; i < 8; ++i) {
        tail[tail_len - 1 - i] = static_cast<u8>(bits >> (i * 8));
    }
    Compress(h, tail.data());
    if (tail_len == 128) {
        Compress(h, tail.data() + 64);
    }
    for (int i = 0; i < 8; ++i) {
        out[i * 4] = static_cast<u8>(h[i] >> 24);
        out[i * 4 + 1] = static_cast<u8>(h[i] >> 16);
        out[i * 4 + 2] = static_cast<u8>(h[i] >> 8);
        out[i * 4 + 3] = static_cast<u8>(h[i]);
    }
}
