// The game's own lower-quality settings for slower PCs, and its SMAA T2x kept on whatever its GPU timer
// measures. Both compare the exact original bytes before writing anything.
#include <cstdio>
#include <cstring>

#include "native/patch.h"
#include "settings/settings.h"

namespace kel::native {

namespace {

// Room for the longest row, five 4-byte values; size tells how many of the 20 bytes count.
struct Bytes {
    std::uint8_t data[20];
    std::uint8_t size;
};

// Builds the tables at compile time. In a constexpr table more than 20 values fail to compile,
// because the write past data is not a constant expression.
template <typename... T>
constexpr Bytes bytes_of(T... values) {
    Bytes b{};
    const std::uint8_t list[] = {static_cast<std::uint8_t>(values)...};
    for (std::size_t i = 0; i < sizeof...(values); ++i) {
        b.data[i] = list[i];
    }
    b.size = sizeof...(values);
    return b;
}

// Little-endian f32 and i32 images of the values the rows hold.
#define F32_ONE 0x00, 0x00, 0x80, 0x3F
#define F32_ZERO 0x00, 0x00, 0x00, 0x00
#define F32_MILLION 0x00, 0x24, 0x74, 0x49
#define F32_0_7 0x33, 0x33, 0x33, 0x3F
#define F32_0_5 0x00, 0x00, 0x00, 0x3F

// One place to change: the bytes it must hold, and their replacements for the two modes, which
// have the same length so that no neighbouring code is overwritten. Rows marked office_only are
// neither checked nor written in low mode.
struct Site {
    std::uint64_t at;
    Bytes original;
    Bytes low;
    Bytes office;
    const char* what;
    bool office_only;
};

// Some rows belong together. At 0x3ED6B0 a short conditional jump over 15 bytes, to 0x3ED6C1,
// becomes two NOPs; otherwise it could skip the value at 0x3ED6B8 that the next row changes. The
// mov and cmp rows must carry the same slot count.
constexpr Site kSites[] = {
    {0xDA08C0, bytes_of(F32_ONE, F32_ZERO, F32_MILLION, F32_ZERO, F32_ZERO),
     bytes_of(F32_0_7, 0xFF, 0xFF, 0xFF, 0xFF, F32_MILLION, F32_ZERO, F32_ZERO),
     bytes_of(F32_0_5, 0xFF, 0xFF, 0xFF, 0xFF, F32_MILLION, F32_ZERO, F32_ZERO), "quality ladder row 0", false},
    {0x3ED6B0, bytes_of(0x74, 0x0F), bytes_of(0x90, 0x90), bytes_of(0x90, 0x90), "particle level: always set", false},
    {0x3ED6B8, bytes_of(0, 0, 0, 0), bytes_of(1, 0, 0, 0), bytes_of(2, 0, 0, 0), "particle level", false},
    {0xFE9A2, bytes_of(0x04), bytes_of(0x02), bytes_of(0x00), "high-res texture slots (mov)", false},
    {0xFE9B2, bytes_of(0x04), bytes_of(0x02), bytes_of(0x00), "high-res texture slots (cmp)", false},
    {0x40CA01, bytes_of(F32_ONE), bytes_of(F32_ONE), bytes_of(F32_0_5), "pedestrian ratio 0", true},
    {0x40C83F, bytes_of(F32_ONE), bytes_of(F32_ONE), bytes_of(F32_0_5), "pedestrian ratio 1", true},
};

// The compare ends at 0x47289C, and its displacement 0x63C788 leads to 0xAAF024, the limit checked
// below. The two bytes after it, sbb bl, bl, turn the carry into 0xFF or 0; the replacement of
// equal length loads 0xFF whatever the compare found.
constexpr std::uint64_t kSmaaCompare = 0x472894;
constexpr std::uint64_t kSmaaFlag = 0x47289C;
constexpr std::uint64_t kSmaaLimit = 0xAAF024;
constexpr Bytes kSmaaCompareBytes = bytes_of(0xC5, 0xF8, 0x2E, 0x05, 0x88, 0xC7, 0x63, 0x00);
constexpr Bytes kSmaaFlagBytes = bytes_of(0x18, 0xDB);
constexpr Bytes kSmaaLimitBytes = bytes_of(0x00, 0x00, 0x7A, 0x44); // 1000.0f
constexpr Bytes kSmaaFlagSet = bytes_of(0xB3, 0xFF);               // mov bl, 0xFF

// The first test keeps the subtraction from wrapping, and both come before the read. Unlike in
// RegionsMatch, a range may end exactly at the image end.
bool holds(std::uint64_t base, std::uint64_t image_size, std::uint64_t at, const Bytes& expected) {
    return at <= image_size && expected.size <= image_size - at &&
           std::memcmp(reinterpret_cast<const void*>(base + at), expected.data, expected.size) == 0;
}

} // namespace

// Works in two passes: each row the mode uses is compared before the first one is written, so a
// mismatch leaves the image unchanged and answers 0. Settings other than "low" and "office" do
// nothing.
int InstallPerfMode(std::uint64_t base, std::uint64_t image_size) {
    const char* setting = settings_get("performance_mode");
    const bool low = setting != nullptr && std::strcmp(setting, "low") == 0;
    const bool office = setting != nullptr && std::strcmp(setting, "office") == 0;
    if (!low && !office) {
        return 0;
    }
    for (const Site& site : kSites) {
        if ((office || !site.office_only) && !holds(base, image_size, site.at, site.original)) {
            std::fprintf(stderr, "PERF_MODE disabled: %s at eboot+0x%llx differs (1.07 eboot only)\n", site.what,
                         static_cast<unsigned long long>(site.at));
            return 0;
        }
    }
    for (const Site& site : kSites) {
        if (office || !site.office_only) {
            const Bytes& value = office ? site.office : site.low;
            if (!WriteCode(base, site.at, value.data, value.size)) {
                // Rows written before the failure stay changed, so this is a refusal and not a 0.
                return -1;
            }
        }
    }
    std::fprintf(stderr,
                 "PERF_MODE=%s: LOD scale %.1f, one sun-shadow cascade less, particles at %s resolution, %d high-res "
                 "texture blocks%s\n",
                 setting, office ? 0.5 : 0.7, office ? "quarter" : "half", office ? 0 : 2,
                 office ? ", half the pedestrians" : "");
    return 1;
}

int InstallSmaaTimer(std::uint64_t base, std::uint64_t image_size) {
    // The compare and the limit are not modified, but they are checked because the new flag value
    // makes sense only after this very comparison.
    if (image_size <= kSmaaLimit + 3 || !holds(base, image_size, kSmaaCompare, kSmaaCompareBytes) ||
        !holds(base, image_size, kSmaaFlag, kSmaaFlagBytes) || !holds(base, image_size, kSmaaLimit, kSmaaLimitBytes)) {
        std::fprintf(stderr, "SMAA_TIMER disabled: eboot+0x472894 differs (1.07 eboot only)\n");
        return 0;
    }
    if (!WriteCode(base, kSmaaFlag, kSmaaFlagSet.data, kSmaaFlagSet.size)) {
        return -1;
    }
    std::fprintf(stderr, "SMAA_TIMER: SMAA T2x no longer turned off by the GPU timer\n");
    return 1;
}

} // namespace kel::native
