/*
 * Hashes one message held wholly in memory in a single call. Full 64-byte blocks are read straight
 * from the caller's buffer, then the remainder is padded in a stack array and goes through the
 * same block step. The five-word state is all that passes from one block to the next, so blocks
 * must be fed in message order.
 */
#include "sha1.h"

#include <cstring>

namespace {

uint32_t rotl(uint32_t v, int n) {
    // n must be 1 to 31, since a shift by 32 is undefined; the callers pass 1, 5 and 30.
    return (v << n) | (v >> (32 - n));
}

void sha1_block(uint32_t h[5], const uint8_t* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = (uint32_t(block[i * 4]) << 24) | (uint32_t(block[i * 4 + 1]) << 16) |
               (uint32_t(block[i * 4 + 2]) << 8) | uint32_t(block[i * 4 + 3]);
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Built before the words shift down, because it reads the old a and e.
        const uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

void sha1(const void* data, size_t size, uint8_t digest[20]) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    // The difference cannot wrap, as done never exceeds size.
    for (; size - done >= 64; done += 64) {
        sha1_block(h, bytes + done);
    }
    // The tail, the 0x80 marker and the 64-bit bit length fill one or two last blocks.
    uint8_t tail[128] = {};
    const size_t rest = size - done;
    std::memcpy(tail, bytes + done, rest);
    tail[rest] = 0x80;
    // Marker and length take 9 bytes: a remainder of 55 still fits one block (55 + 9 = 64), 56
    // needs two.
    const size_t tail_size = rest + 9 <= 64 ? 64 : 128;
    const uint64_t bits = uint64_t(size) * 8;
    for (int i = 0; i < 8; ++i) {
        // Stores the length big-endian, lowest byte last: a 3-byte message has 24 bits, so
        // tail[63] is 24.
        tail[tail_size - 1 - i] = uint8_t(bits >> (8 * i));
    }
    sha1_block(h, tail);
    if (tail_size == 128) {
        sha1_block(h, tail + 64);
    }
    for (int i = 0; i < 5; ++i) {
        digest[i * 4] = uint8_t(h[i] >> 24);
        digest[i * 4 + 1] = uint8_t(h[i] >> 16);
        digest[i * 4 + 2] = uint8_t(h[i] >> 8);
        digest[i * 4 + 3] = uint8_t(h[i]);
    }
}
