// Render sizes other than 1920x1080 with a HUD that stays readable on wide screens, and a wider or
// narrower field of view.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/patch.h"
#include "settings/settings.h"

namespace kel::native {

namespace {

// Each site is the place of a 32-bit value inside the game's code, which write_u32 overwrites
// without touching the instruction around it.
constexpr std::uint64_t kRenderWidthSites[3] = {0x1EFF4A, 0x1EFF57, 0x1F0D3E};
constexpr std::uint64_t kRenderHeightSites[3] = {0x1EFF51, 0x1EFF5E, 0x1F0D4D};
constexpr std::uint64_t kUiHeightSite = 0x1F03FB;
constexpr std::uint64_t kUiWidthSite = 0x1F0403;
// The end is exclusive: the first range below has 0x1F04B6 - 0x1F045E = 88 bytes, the other two
// have 99 each.
struct Site {
    std::uint64_t begin;
    std::uint64_t end;
};
constexpr Site kSafeAreaSites[3] = {{0x1F045E, 0x1F04B6}, {0x1F2ADD, 0x1F2B40}, {0x1F2BDD, 0x1F2C40}};
constexpr std::uint64_t kTanCalls[3] = {0x5805B9, 0x580F81, 0x5810E7};
constexpr std::uint64_t kFovThunk = 0x580641;
constexpr std::uint64_t kFovImmediate = 0x5804ED;
constexpr std::uint64_t kFovConstant = 0xAE4464;
constexpr std::uint64_t kUiWidthVariable = 0x1D0CCC0;
constexpr std::uint64_t kUiHeightVariable = 0x1D0CCC4;
constexpr std::uint64_t kSafeXVariable = 0x1D0CCC8;
constexpr std::uint64_t kSafeYVariable = 0x1D0CCCC;
constexpr std::uint64_t kMaxTiles = 22600;

// 0 means that SafeArea may use the full UI width.
float hud_aspect = 0.0f;
float fov_scale = 1.0f;
// Null until install_resolution points them into the game's memory. SafeArea uses them unchecked,
// so they must be set before its call is written into the code.
std::int32_t* ui_width = nullptr;
std::int32_t* ui_height = nullptr;
std::int32_t* safe_x = nullptr;
std::int32_t* safe_y = nullptr;

// Partly covered tiles count in full: 1920x1080 is 120 * 68 = 8160 tiles, although 1080 / 16 is
// only 67.5.
std::uint64_t tiles(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::uint64_t>((width + 15) / 16) * ((height + 15) / 16);
}

// "WxH" in decimal, nothing else.
bool parse_size(const char* text, std::uint32_t* width, std::uint32_t* height) {
    char* end = nullptr;
    // strtoul itself would accept leading blanks and a sign, so the first character of each number
    // is tested beforehand.
    if (*text < '0' || *text > '9') {
        return false;
    }
    const unsigned long w = std::strtoul(text, &end, 10);
    if (*end != 'x' && *end != 'X') {
        return false;
    }
    const char* rest = end + 1;
    if (*rest < '0' || *rest > '9') {
        return false;
    }
    const unsigned long h = std::strtoul(rest, &end, 10);
    if (*end != '\0' || w > 100000 || h > 100000) {
        return false;
    }
    *width = static_cast<std::uint32_t>(w) & ~7u;
    *height = static_cast<std::uint32_t>(h) & ~7u;
    // The limits apply to the sizes rounded down to multiples of 8: 1366x768 becomes 1360x768.
    return *width >= 640 && *width <= 7680 && *height >= 360 && *height <= 4320;
}

// The render size: the requested one unless it has more 16x16 tiles than the game's budget, then the
// largest size of that aspect within the budget.
void output_size(std::uint32_t width, std::uint32_t height, std::uint32_t* out_width, std::uint32_t* out_height) {
    *out_width = width;
    *out_height = height;
    const std::uint64_t count = tiles(width, height);
    if (count <= kMaxTiles) {
        return;
    }
    // The tile count grows with the area, hence the square root for one side. 3840x2160 has 32400
    // tiles, which gives 3207 and, rounded down, 3200; the height becomes 1800, and 200 * 113 =
    // 22600 tiles just fit.
    std::uint32_t w = static_cast<std::uint32_t>(std::floor(width * std::sqrt(static_cast<double>(kMaxTiles) / count))) & ~7u;
    while (w >= 640) {
        const std::uint32_t h = static_cast<std::uint32_t>(static_cast<std::uint64_t>(w) * height / width) & ~7u;
        // Rounding up to whole tiles can still exceed the budget, so the width shrinks in steps of
        // 8. If no width down to 640 fits, the requested size stays in the outputs.
        if (tiles(w, h) <= kMaxTiles) {
            *out_width = w;
            *out_height = h;
            return;
        }
        w -= 8;
    }
}

bool write_u32(std::uint64_t base, std::uint64_t offset, std::uint32_t value) {
    return WriteCode(base, offset, &value, sizeof(value));
}

// A call of SafeArea through RAX in place of the game's own safe-area code, then a jump over the rest.
bool replace_safe_area(std::uint64_t base, const Site& site) {
    // The sequence takes 14 bytes: ten for loading RAX, two for the call, two for the short jump.
    // In the 88-byte range the jump skips 74 bytes of 0xCC filler. The caller ensures 14 to 128
    // bytes, which keeps n within the buffer and the jump within its signed 8-bit reach.
    const std::uint64_t n = site.end - site.begin;
    std::uint8_t code[128];
    std::memset(code, 0xCC, sizeof(code));
    const std::uint64_t target = reinterpret_cast<std::uint64_t>(&SafeArea);
    code[0] = 0x48;
    code[1] = 0xB8;
    std::memcpy(code + 2, &target, sizeof(target));
    code[10] = 0xFF;
    code[11] = 0xD0;
    code[12] = 0xEB;
    code[13] = static_cast<std::uint8_t>(n - 14);
    return WriteCode(base, site.begin, code, n);
}

int install_resolution(std::uint64_t base, std::uint64_t image_size, const Region (&regions)[4], const char* setting) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (!parse_size(setting, &width, &height)) {
        std::fprintf(stderr, "ULTRAWIDE rejected: KEL_RESOLUTION=%s (expected WxH)\n", setting);
        return -1;
    }
    // The game's own size needs no change, so this returns before the digests are checked and
    // before hud_width is read.
    if (width == 1920 && height == 1080) {
        return 0;
    }
    if (!RegionsMatch(base, image_size, regions, 4)) {
        std::fprintf(stderr, "ULTRAWIDE rejected: eboot function identity mismatch\n");
        return -1;
    }
    const char* hud = settings_get("hud_width");
    const double aspect = hud != nullptr ? std::strtod(hud, nullptr) : 0.0;
    // Aspects outside 0.5 to 8, and text that is not a number, leave the HUD unrestricted.
    hud_aspect = aspect >= 0.5 && aspect <= 8.0 ? static_cast<float>(aspect) : 0.0f;
    // The UI keeps 1080 lines and takes its width from the requested aspect: 3440x1440 gives 2580,
    // and an odd result is lowered to an even one. It uses the requested size, so a render size
    // reduced by the tile budget does not change the layout.
    const std::uint32_t ui = static_cast<std::uint32_t>(std::lround(width * 1080.0 / height)) & ~1u;
    std::uint32_t out_width = 0;
    std::uint32_t out_height = 0;
    output_size(width, height, &out_width, &out_height);

    ui_width = reinterpret_cast<std::int32_t*>(base + kUiWidthVariable);
    ui_height = reinterpret_cast<std::int32_t*>(base + kUiHeightVariable);
    safe_x = reinterpret_cast<std::int32_t*>(base + kSafeXVariable);
    safe_y = reinterpret_cast<std::int32_t*>(base + kSafeYVariable);
    // From here on a failure leaves the sites already written changed; the negative result makes
    // InstallAll stop.
    for (int i = 0; i < 3; ++i) {
        if (!write_u32(base, kRenderWidthSites[i], out_width) || !write_u32(base, kRenderHeightSites[i], out_height)) {
            return -1;
        }
    }
    if (out_width != 1920 || out_height != 1080) {
        if (!write_u32(base, kUiHeightSite, 1080) || !write_u32(base, kUiWidthSite, ui)) {
            return -1;
        }
        for (const Site& site : kSafeAreaSites) {
            const std::uint64_t n = site.end - site.begin;
            if (n < 14 || n > 128 || !replace_safe_area(base, site)) {
                return -1;
            }
        }
    }
    std::fprintf(stderr, "ULTRAWIDE resolution=%ux%u output=%ux%u ui=%ux%u hud_aspect=%.4f tiles=%llu\n", width, height,
                 out_width, out_height, ui, 1080u, hud_aspect,
                 static_cast<unsigned long long>(tiles(out_width, out_height)));
    return 1;
}

int install_fov(std::uint64_t base, std::uint64_t image_size, const Region (&regions)[6], const char* setting) {
    char* end = nullptr;
    const double fov = std::strtod(setting, &end);
    // The range test is negated as a whole so that NaN, for which both comparisons are false, is
    // refused too.
    if (end == setting || *end != '\0' || !(fov >= 50.0 && fov <= 200.0)) {
        std::fprintf(stderr, "ULTRAWIDE rejected: fov=%s (50 to 200)\n", setting);
        return -1;
    }
    if (fov == 100.0) {
        return 0;
    }
    if (!RegionsMatch(base, image_size, regions, 6)) {
        std::fprintf(stderr, "ULTRAWIDE rejected: camera function identity mismatch\n");
        return -1;
    }
    // Set before the calls are redirected, because ScaledTan reads it. The thunk is likewise
    // written before the calls that lead to it.
    fov_scale = static_cast<float>(fov / 100.0);
    if (!WriteJumpThunk(base, kFovThunk, reinterpret_cast<const void*>(&ScaledTan))) {
        return -1;
    }
    for (const std::uint64_t site : kTanCalls) {
        if (!WriteRelativeCall(base, site, kFovThunk)) {
            return -1;
        }
    }
    // Read from the image before it is overwritten. The same scaled value then goes to the
    // constant and to the copy embedded in the code, so that the two agree.
    float constant = 0.0f;
    std::memcpy(&constant, reinterpret_cast<const void*>(base + kFovConstant), sizeof(constant));
    const float scaled = constant * fov_scale;
    if (!WriteCode(base, kFovImmediate, &scaled, sizeof(scaled)) ||
        !WriteCode(base, kFovConstant, &scaled, sizeof(scaled))) {
        return -1;
    }
    std::fprintf(stderr, "ULTRAWIDE fov=%.0f%%\n", fov);
    return 1;
}

} // namespace

// The two settings are independent, and the result is the number of them that changed something, 0
// to 2. A refused resolution returns before fov is read; a refused fov returns its negative value
// although the resolution changes stay in place.
int InstallUltrawide(std::uint64_t base, std::uint64_t image_size, const Digests& digests) {
    int result = 0;
    const char* resolution = settings_get("resolution");
    if (resolution != nullptr && *resolution != '\0') {
        result = install_resolution(base, image_size, digests.resolution, resolution);
        if (result < 0) {
            return result;
        }
    }
    const char* fov = settings_get("fov");
    if (fov == nullptr || *fov == '\0') {
        return result;
    }
    const int fov_result = install_fov(base, image_size, digests.fov, fov);
    return fov_result < 0 ? fov_result : result + fov_result;
}

// Scales the tangent and not the angle, so the setting is a percentage of the view's extent at a
// given distance: at 120 that extent is 1.2 times as large.
float ScaledTan(float x) {
    return std::tan(x) * fov_scale;
}

// Computes the HUD margins from the current UI size, inside a centred region when hud_aspect is
// narrower than the screen. With a UI of 2580x1080, an aspect of 16:9 and a ratio of 0.875, the
// region is 1920 wide and starts at 330; the margins are 120 and 67, so safe_x is 450 and safe_y
// is 67.
void SafeArea(float ratio) {
    const std::int32_t w = *ui_width;
    const std::int32_t h = *ui_height;
    std::int32_t region = w;
    std::int32_t start = 0;
    if (hud_aspect > 0.0f) {
        const std::int32_t b = static_cast<std::int32_t>(std::lround(hud_aspect * static_cast<float>(h))) & ~1;
        // An aspect as wide as the UI or wider keeps the full width, which prevents a negative
        // start.
        if (b > 0 && b < w) {
            region = b;
            start = (w - b) / 2;
        }
    }
    // Half of what the ratio cuts off goes to each side. Below, 16 is the smallest margin, so a
    // ratio of 1 still leaves 16.
    const std::int32_t margin_x = (region - static_cast<std::int32_t>(static_cast<float>(region) * ratio)) / 2;
    const std::int32_t margin_y = (h - static_cast<std::int32_t>(static_cast<float>(h) * ratio)) / 2;
    *safe_x = start + (margin_x > 16 ? margin_x : 16);
    *safe_y = margin_y > 16 ? margin_y : 16;
}

float FovScale() {
    return fov_scale;
}

float HudAspect() {
    return hud_aspect;
}

} // namespace kel::native
