#pragma once

// Helpers of the tests that hand the overlay pictures: a small PNG and a generous wait.

#include <chrono>
#include <thread>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "common/types.h"

namespace Overlay::Test {

// A PNG of `width` × `height` whose left half is red and right half green.
inline std::vector<u8> MakePng(int width, int height) {
    std::vector<u8> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool left = x < width / 2;
            pixels.insert(pixels.end(), {u8(left ? 255 : 0), u8(left ? 0 : 255), 0, 255});
        }
    }
    std::vector<u8> png;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* out = static_cast<std::vector<u8>*>(context);
            out->insert(out->end(), static_cast<u8*>(data), static_cast<u8*>(data) + size);
        },
        &png, width, height, 4, pixels.data(), width * 4);
    return png;
}

// Polls `done` for a generous while; the picture worker runs on a loaded machine.
template <typename Done>
bool WaitFor(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace Overlay::Test
