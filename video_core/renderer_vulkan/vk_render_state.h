#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include <emmintrin.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class CommandRecorder;

struct RenderAttachment {
    vk::ImageView image_view;
    vk::ImageLayout image_layout;
    std::array<u32, 4> clear_value;
    union {
        // Colour attachments.
        u32 is_clear;
        // The depth-stencil attachment.
        struct {
            bool has_depth;
            bool depth_clear;
            bool has_stencil;
            bool stencil_clear;
        };
    };
};
static_assert(sizeof(RenderAttachment) == 32);

// The attachments of one dynamic-rendering pass. A pass is reused when the extent, the counts, the
// depth attachment and the colour attachments up to the count are equal byte for byte; build the
// record zero-filled, so that equal passes are equal in those bytes.
struct RenderState {
    std::array<RenderAttachment, 8> color_attachments;
    RenderAttachment depth_stencil_attachment;
    u16 width;
    u16 height;
    u16 num_layers;
    u16 num_color_attachments;
};
// No padding, so the byte-wise comparison sees only the members.
static_assert(sizeof(RenderState) == 9 * sizeof(RenderAttachment) + 8);

[[gnu::always_inline]] inline bool SameAttachment(const RenderAttachment& a,
                                                  const RenderAttachment& b) {
    const auto* x = reinterpret_cast<const __m128i*>(&a);
    const auto* y = reinterpret_cast<const __m128i*>(&b);
    const __m128i low = _mm_cmpeq_epi8(_mm_loadu_si128(x), _mm_loadu_si128(y));
    const __m128i high = _mm_cmpeq_epi8(_mm_loadu_si128(x + 1), _mm_loadu_si128(y + 1));
    return _mm_movemask_epi8(_mm_and_si128(low, high)) == 0xFFFF;
}

// Whether two states begin the same pass: byte for byte, their extent and counts, the colour
// attachments they use and the depth attachment. Every state is built zero-filled, so the colour
// attachments past the count are zero in both and need no reading: a pass of one target compares
// 72 bytes rather than the whole record.
[[gnu::always_inline]] inline bool SamePass(const RenderState& a, const RenderState& b) {
    static_assert(sizeof(RenderAttachment) == 32);
    static_assert(offsetof(RenderState, num_color_attachments) + 2 == sizeof(RenderState) &&
                  offsetof(RenderState, width) + 8 == sizeof(RenderState));
    u64 a_extent;
    u64 b_extent;
    std::memcpy(&a_extent, &a.width, sizeof(a_extent));
    std::memcpy(&b_extent, &b.width, sizeof(b_extent));
    if (a_extent != b_extent || !SameAttachment(a.depth_stencil_attachment,
                                                b.depth_stencil_attachment)) {
        return false;
    }
    const u32 count = std::min<u32>(a.num_color_attachments, a.color_attachments.size());
    for (u32 i = 0; i < count; ++i) {
        if (!SameAttachment(a.color_attachments[i], b.color_attachments[i])) {
            return false;
        }
    }
    return true;
}

// Told when a scheduler opens or closes a rendering pass, to record its own commands inside it.
class RenderingObserver {
public:
    virtual ~RenderingObserver() = default;
    virtual void OnBeginRendering(const CommandRecorder& recorder) = 0;
    virtual void OnEndRendering(const CommandRecorder& recorder) = 0;
};

} // namespace Vulkan
