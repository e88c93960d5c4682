#include "nid.h"

#include <cstdint>
#include <cstring>

#include "sha1.h"

namespace {

// The platform appends this fixed suffix to every symbol name before hashing.
constexpr uint8_t nid_suffix[16] = {0x51, 0x8D, 0x64, 0xA6, 0x35, 0xDE, 0xD8, 0xC1,
                                    0xE6, 0xB0, 0x39, 0xB1, 0xC3, 0xE5, 0x52, 0x30};

// Standard base64 alphabet, except '-' in place of '/' so that a NID never looks like a path.
constexpr char nid_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

} // namespace

void nid_of(const char* name, char out[NID_LENGTH + 1]) {
    const size_t length = std::strlen(name);
    uint8_t message[1024];
    uint8_t digest[20];
    if (length + sizeof(nid_suffix) <= sizeof(message)) {
        std::memcpy(message, name, length);
        std::memcpy(message + length, nid_suffix, sizeof(nid_suffix));
        sha1(message, length + sizeof(nid_suffix), digest);
    } else {
        // Names this long do not occur in practice; hash them through a heap copy.
        auto* big = new uint8_t[length + sizeof(nid_suffix)];
        std::memcpy(big, name, length);
        std::memcpy(big + length, nid_suffix, sizeof(nid_suffix));
        sha1(big, length + sizeof(nid_suffix), digest);
        delete[] big;
    }
    // The first eight digest bytes are taken in reverse order: 64 bits give 11 base64 digits.
    uint8_t value[8];
    for (int i = 0; i < 8; ++i) {
        value[i] = digest[7 - i];
    }
    uint32_t bits = 0;
    int bit_count = 0;
    size_t written = 0;
    for (int i = 0; i < 8; ++i) {
        bits = (bits << 8) | value[i];
        bit_count += 8;
        while (bit_count >= 6) {
            bit_count -= 6;
            out[written++] = nid_alphabet[(bits >> bit_count) & 63];
        }
    }
    // 64 bits leave 4 bits over; they form the last digit padded with zero bits.
    out[written++] = nid_alphabet[(bits << (6 - bit_count)) & 63];
    out[written] = '\0';
}
