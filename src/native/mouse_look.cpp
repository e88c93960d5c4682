// Mouse look: the game's camera integration also turns the camera by the mouse motion the pad
// emulation collected, within the game's own pitch limits.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/patch.h"
#include "services/pad.h"
#include "settings/settings.h"

namespace kel::native {

namespace {

// These offsets count from the guest base. The redirected call at 0x14E95A is five bytes long and
// ends at 0x14E95F, exactly where the checked region of 41 bytes from 0x14E936 ends. The thunk
// needs 12 of the 15 checked bytes at 0x140641.
constexpr std::uint64_t kFunction = 0x14D6F0;
constexpr std::uint64_t kCallSite = 0x14E95A;
constexpr std::uint64_t kThunk = 0x140641;
constexpr std::uint64_t kLookTarget = 0xE162A4;
constexpr std::uint64_t kMouseActive = 0xE16C40;
constexpr std::uint64_t kInvertX = 0xEFB3CD;
constexpr std::uint64_t kInvertY = 0xEFB3CE;
constexpr std::int64_t kActiveAfterMoveNs = 5000000000;

// x and y reach the game's function either in the first two vector registers or, as integers, on the
// stack after the six pointers; the hook takes and forwards both places so that either works.
using CameraFunction = void (*)(void*, void*, void*, void*, float*, void*, float, float, std::uint64_t,
                                std::uint64_t);

// Entry of the game's own function. Only a call site is redirected, not this entry, so calling it
// from Integrate does not come back to Integrate.
CameraFunction original = nullptr;
std::uint64_t game = 0;
float scale = 0.0008f;
std::int64_t last_move = 0; // steady-clock nanoseconds, 0 for never; the camera thread's own

template <typename T>
T& at(void* record, std::uint64_t offset) {
    return *reinterpret_cast<T*>(static_cast<std::uint8_t*>(record) + offset);
}

template <typename T>
T& game_variable(std::uint64_t offset) {
    return *reinterpret_cast<T*>(game + offset);
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// On unless the setting starts with '0'. A digest mismatch answers 0, not a negative value, so
// InstallAll goes on with the other patches.
int InstallMouseLook(std::uint64_t base, std::uint64_t image_size, const Digests& digests) {
    const char* aim = settings_get("mouse_aim");
    if (aim != nullptr && aim[0] == '0') {
        return 0;
    }
    if (!RegionsMatch(base, image_size, digests.mouse_look, 3)) {
        std::fprintf(stderr, "MOUSE_LOOK disabled: eboot function identity mismatch\n");
        return 0;
    }
    const char* text = settings_get("mouse_sensitivity");
    const float sensitivity = text != nullptr ? std::strtof(text, nullptr) : 0.0f;
    // The setting is a percentage: 250 gives 0.0008 * 250 / 100 = 0.002 radians per unit of
    // motion. Missing, unparsable, zero and negative values keep 0.0008.
    scale = sensitivity > 0.0f ? 0.0008f * sensitivity / 100.0f : 0.0008f;
    // Both are set before any code is written, because Integrate uses them as soon as the call is
    // redirected.
    original = reinterpret_cast<CameraFunction>(base + kFunction);
    game = base;
    // The thunk goes first so that the call never leads to unwritten bytes. It is needed because a
    // relative call has a signed 32-bit reach, while the thunk carries the full 64-bit address of
    // Integrate.
    if (!WriteJumpThunk(base, kThunk, reinterpret_cast<const void*>(&Integrate)) ||
        !WriteRelativeCall(base, kCallSite, kThunk)) {
        return -1;
    }
    pad_look_direct = 1;
    std::fprintf(stderr, "MOUSE_LOOK installed at eboot+0x14e95a sensitivity=%.0f%%\n",
                 sensitivity > 0.0f ? sensitivity : 100.0f);
    return 1;
}

void Integrate(void* camera, void* settings, void* mode, void* target, float* angles, void* rates, float x,
               float y, std::uint64_t stack_x, std::uint64_t stack_y) {
    float dx = 0.0f;
    float dy = 0.0f;
    if (pad_look_take(&dx, &dy) == 1 && (dx != 0.0f || dy != 0.0f)) {
        const std::int32_t look = game_variable<std::int32_t>(kLookTarget);
        std::uint32_t& camera_mode = at<std::uint32_t>(camera, 0x470);
        // Done before the original runs, so that it already sees mode 1. From mode 0 both fields
        // take the look target; from another mode just 0x478 does, and 0x474 keeps its value.
        if (camera_mode == 0) {
            at<std::int32_t>(camera, 0x474) = look;
            at<std::int32_t>(camera, 0x478) = look;
            camera_mode = 1;
        } else if (camera_mode != 1) {
            camera_mode = 1;
            at<std::int32_t>(camera, 0x478) = look;
        }
        last_move = now_ns();
        game_variable<std::uint8_t>(kMouseActive) = 1;
        // The mouse turn is added after the game's own update, to the angles that update left.
        original(camera, settings, mode, target, angles, rates, x, y, stack_x, stack_y);
        if (game_variable<std::uint8_t>(kInvertX) != 0) {
            dx = -dx;
        }
        if (game_variable<std::uint8_t>(kInvertY) != 0) {
            dy = -dy;
        }
        // remainder wraps the yaw to about -pi to pi: 3.14 with dx = -100 and the default scale
        // becomes 3.22, which is stored as about -3.06.
        angles[0] = std::remainder(angles[0] - dx * scale, 6.2831855f);
        const float pitch = angles[1];
        if (dy > 0.0f) {
            // The tighter of the two limits counts. The outer fmax keeps a pitch that is already
            // past it: at 1.0 with a limit of 0.9 the result stays 1.0 instead of jumping back.
            // With dy == 0 the other branch likewise leaves the pitch unchanged.
            const float highest = std::fmin(at<float>(mode, 0x1C4), at<float>(settings, 0x1C4));
            angles[1] = std::fmax(pitch, std::fmin(pitch + dy * scale, highest));
        } else {
            const float lowest = std::fmax(at<float>(mode, 0x1C0), at<float>(settings, 0x1C0));
            angles[1] = std::fmin(pitch, std::fmax(pitch + dy * scale, lowest));
        }
        return;
    }
    // Without motion the flag stays set for five seconds after the last move; a last_move of 0
    // means there was none.
    game_variable<std::uint8_t>(kMouseActive) = last_move != 0 && now_ns() - last_move <= kActiveAfterMoveNs ? 1 : 0;
    original(camera, settings, mode, target, angles, rates, x, y, stack_x, stack_y);
}

float MouseLookScale() {
    return scale;
}

} // namespace kel::native
