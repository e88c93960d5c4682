#pragma once

#include <array>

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

// Told when a scheduler opens or closes a rendering pass, to record its own commands inside it.
class RenderingObserver {
public:
    virtual ~RenderingObserver() = default;
    virtual void OnBeginRendering(const CommandRecorder& recorder) = 0;
    virtual void OnEndRendering(const CommandRecorder& recorder) = 0;
};

} // namespace Vulkan
