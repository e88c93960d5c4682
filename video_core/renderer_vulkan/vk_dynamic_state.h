#pragma once

#include <array>
#include <span>

#include <emmintrin.h>

#include "common/perf.h"
#include "common/perf_tuning.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class CommandRecorder;
class Instance;

// Vulkan dynamic-state lists held inline; counts above the capacity are a caller error.
template <typename T, std::size_t N>
struct FixedList {
    std::array<T, N> items{};
    u32 count = 0;

    std::span<const T> Span() const {
        return {items.data(), count};
    }
    bool operator==(const FixedList& other) const {
        if (count != other.count) {
            return false;
        }
        for (u32 i = 0; i < count; ++i) {
            if (!(items[i] == other.items[i])) {
                return false;
            }
        }
        return true;
    }
};

using Viewports = FixedList<vk::Viewport, 16>;
using Scissors = FixedList<vk::Rect2D, 16>;
using ColorWriteMasks = std::array<vk::ColorComponentFlags, 8>;

struct StencilOps {
    vk::StencilOp fail_op{};
    vk::StencilOp pass_op{};
    vk::StencilOp depth_fail_op{};
    vk::CompareOp compare_op{};

    bool operator==(const StencilOps&) const = default;
};

// The one array of a descriptor write that its descriptor type reads; the others may point
// anywhere. Tests of bits in masks of the core types: every draw's push is classified.
enum class DescriptorArray : u8 { Images, TexelBufferViews, Buffers };

constexpr DescriptorArray DescriptorArrayOf(vk::DescriptorType type) {
    constexpr u32 ImageTypes = 1u << static_cast<u32>(vk::DescriptorType::eSampler) |
                               1u << static_cast<u32>(vk::DescriptorType::eCombinedImageSampler) |
                               1u << static_cast<u32>(vk::DescriptorType::eSampledImage) |
                               1u << static_cast<u32>(vk::DescriptorType::eStorageImage) |
                               1u << static_cast<u32>(vk::DescriptorType::eInputAttachment);
    constexpr u32 TexelBufferTypes =
        1u << static_cast<u32>(vk::DescriptorType::eUniformTexelBuffer) |
        1u << static_cast<u32>(vk::DescriptorType::eStorageTexelBuffer);
    const u32 value = static_cast<u32>(type);
    if (value >= 32) {
        return DescriptorArray::Buffers;
    }
    if ((ImageTypes >> value) & 1) {
        return DescriptorArray::Images;
    }
    return (TexelBufferTypes >> value) & 1 ? DescriptorArray::TexelBufferViews
                                           : DescriptorArray::Buffers;
}

// What the device can take of the dynamic state; taken from the instance.
struct DynamicStateSupport {
    bool depth_bounds = false;
    bool color_write_mask = false;
    bool feedback_loop = false;

    static DynamicStateSupport Of(const Instance& instance);
};

// The dynamic state last set on the command buffer being recorded, with one dirty flag per state,
// and the memory of the last binds. Used only by the thread that records on its scheduler.
class DynamicState {
public:
    // One flag per state, bits in commit order.
    enum class Flag : u32 {
#define KEL_DYNAMIC_STATE(name) name,
#include "video_core/renderer_vulkan/vk_dynamic_state.inc"
#undef KEL_DYNAMIC_STATE
        NumFlags,
    };

    class BindCache {
    public:
        static constexpr u32 MaxPushBytes = 128;
        static constexpr u32 MaxVertexInputs = 32;

        struct Push {
            vk::PipelineLayout layout;
            vk::ShaderStageFlags stages;
            u32 offset = 0;
            u32 size = 0;
            std::array<u8, MaxPushBytes> data{};
        };

        struct Descriptors {
            static constexpr u32 MaxWrites = 64;
            static constexpr u32 MaxInfos = 128;
            static constexpr u32 Unknown = 0xFFFFFFFF;

            struct Write {
                u32 binding;
                u32 array_element;
                u32 count;
                vk::DescriptorType type;
            };
            struct Info {
                u64 a;
                u64 b;
                u64 c;
            };

            vk::PipelineLayout layout;
            u32 num_writes = Unknown;
            u32 num_infos = 0;
            std::array<Write, MaxWrites> writes{};
            std::array<Info, MaxInfos> infos{};
        };

        // Each Skip function answering false has already updated the cache; the caller records.
        // The pipeline's is in line: every draw binds one, nearly always the one bound already.
        // `dynamic_vertex_input`: the pipeline takes its vertex input from the dynamic state,
        // which binding it then leaves as it was.
        bool SkipPipeline(vk::PipelineBindPoint bind_point, vk::Pipeline pipeline,
                          bool dynamic_vertex_input = false) {
            if (bind_point != vk::PipelineBindPoint::eGraphics &&
                bind_point != vk::PipelineBindPoint::eCompute) {
                return false;
            }
            Common::Perf::Add(Common::Perf::Counter::PipelineBinds, 1);
            const u32 slot = bind_point == vk::PipelineBindPoint::eCompute ? 1 : 0;
            if (!pipeline || pipelines[slot] != pipeline) [[unlikely]] {
                NotePipeline(slot, pipeline, dynamic_vertex_input);
                return false;
            }
            if (!SkipEnabled()) {
                return false;
            }
            Common::Perf::Add(Common::Perf::Counter::PipelineBindsSkipped, 1);
            return true;
        }
        // Every draw pushes its constants, nearly always the bytes pushed already through the
        // same layout: that case is decided in line, sixteen bytes at a time; the rest is a call.
        bool SkipPush(vk::PipelineLayout layout, vk::ShaderStageFlags stages, u32 offset, u32 size,
                      const void* values) {
            Common::Perf::Add(Common::Perf::Counter::ConstantPushes, 1);
            Push& push = pushes[(stages & vk::ShaderStageFlagBits::eCompute) ? 1 : 0];
            if (size != 0 && size % 8 == 0 && push.size == size && push.layout == layout &&
                push.stages == stages && push.offset == offset &&
                SameQwords(push.data.data(), static_cast<const u8*>(values), size)) [[likely]] {
                if (!SkipEnabled()) {
                    return false;
                }
                Common::Perf::Add(Common::Perf::Counter::ConstantPushesSkipped, 1);
                return true;
            }
            return SkipOtherPush(push, layout, stages, offset, size, values);
        }
        bool SkipDescriptors(vk::PipelineBindPoint bind_point, vk::PipelineLayout layout, u32 set,
                             std::span<const vk::WriteDescriptorSet> writes);
        // Indexed draws bind their index buffer each, in most frames the one bound already.
        bool SkipIndexBuffer(vk::Buffer buffer, vk::DeviceSize offset, vk::IndexType type) {
            if (!index_known || index_buffer != buffer || index_offset != offset ||
                index_type != type) {
                index_known = true;
                index_buffer = buffer;
                index_offset = offset;
                index_type = type;
                return false;
            }
            return SkipEnabled();
        }
        bool SkipVertexInput(std::span<const vk::VertexInputBindingDescription2EXT> bindings,
                             std::span<const vk::VertexInputAttributeDescription2EXT> attributes);
        // SkipVertexInput of an empty input, in line for draws whose pipeline fetches nothing:
        // true, counted as that call counts it, only when it would skip; false leaves the call
        // to the caller, with nothing counted.
        bool SkipEmptyVertexInput() {
            if (!HoldsEmptyVertexInput()) {
                return false;
            }
            Common::Perf::Add(Common::Perf::Counter::VertexInputSets, 1);
            Common::Perf::Add(Common::Perf::Counter::VertexInputSetsSkipped, 1);
            return true;
        }
        // The test of SkipEmptyVertexInput without its counts, for a caller that counts them
        // with others.
        bool HoldsEmptyVertexInput() const {
            return vertex_input_known && num_vertex_bindings == 0 && num_vertex_attributes == 0 &&
                   SkipEnabled();
        }
        void ForgetDescriptors(vk::PipelineBindPoint bind_point);
        void Forget();
        // Whether redundant binds may be skipped at all.
        static bool SkipEnabled() {
            return Common::Perf::g_tuning.skip_redundant_binds.load(std::memory_order_relaxed);
        }
        // Remembers a pipeline other than the one bound at `slot`.
        void NotePipeline(u32 slot, vk::Pipeline pipeline, bool dynamic_vertex_input);
        // SkipPush past its in-line case, which has counted the push.
        bool SkipOtherPush(Push& push, vk::PipelineLayout layout, vk::ShaderStageFlags stages,
                           u32 offset, u32 size, const void* values);
        // `size` is a multiple of 8; a constant at the in-line caller, so the loop unrolls.
        [[gnu::always_inline]] static bool SameQwords(const u8* a, const u8* b, u32 size) {
            __m128i difference = _mm_setzero_si128();
            u32 i = 0;
#pragma GCC unroll 8
            for (; i + 16 <= size; i += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
                difference = _mm_or_si128(difference, _mm_xor_si128(x, y));
            }
            if (i < size) {
                const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i));
                const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i));
                difference = _mm_or_si128(difference, _mm_xor_si128(x, y));
            }
            return _mm_movemask_epi8(_mm_cmpeq_epi8(difference, _mm_setzero_si128())) == 0xFFFF;
        }

        std::array<vk::Pipeline, 2> pipelines{};
        std::array<Push, 2> pushes{};
        std::array<Descriptors, 2> descriptors{};
        bool vertex_input_known = false;
        u32 num_vertex_bindings = 0;
        u32 num_vertex_attributes = 0;
        std::array<vk::VertexInputBindingDescription2EXT, MaxVertexInputs> vertex_bindings{};
        std::array<vk::VertexInputAttributeDescription2EXT, MaxVertexInputs> vertex_attributes{};
        bool index_known = false;
        vk::Buffer index_buffer;
        vk::DeviceSize index_offset = 0;
        vk::IndexType index_type = vk::IndexType::eUint16;
        u64 epoch = 1;
        // Moves whenever what the cache holds of pushed constants or descriptors may have
        // changed, and with nothing else: a pipeline, vertex input or index buffer bound, or a
        // push found equal, leaves it. Whoever saw the cache hold a push at one value knows it
        // holds that push while the value stands.
        u64 push_epoch = 1;
    };

    void SetViewports(const Viewports& value);
    void SetScissors(const Scissors& value);
    void SetDepthTestEnabled(bool value);
    void SetDepthWriteEnabled(bool value);
    void SetDepthCompareOp(vk::CompareOp value);
    void SetDepthBoundsTestEnabled(bool value);
    void SetDepthBounds(float min, float max);
    void SetDepthBiasEnabled(bool value);
    void SetDepthBias(float constant, float clamp, float slope);
    void SetStencilTestEnabled(bool value);
    void SetStencilOps(const StencilOps& front, const StencilOps& back);
    void SetStencilReferences(u32 front, u32 back);
    void SetStencilWriteMasks(u32 front, u32 back);
    void SetStencilCompareMasks(u32 front, u32 back);
    void SetPrimitiveRestartEnabled(bool value);
    void SetRasterizerDiscardEnabled(bool value);
    void SetCullMode(vk::CullModeFlags value);
    void SetFrontFace(vk::FrontFace value);
    void SetBlendConstants(const std::array<float, 4>& value);
    void SetColorWriteMasks(const ColorWriteMasks& value);
    void SetLineWidth(float value);
    void SetAttachmentFeedbackLoopEnabled(bool value);

    // Records the dirty states that may be recorded now, in flag order, and clears their flags.
    void Commit(const Instance& instance, const CommandRecorder& recorder);
    void Commit(const DynamicStateSupport& support, const CommandRecorder& recorder);

    // Everything dirty and the bind cache forgotten: the next commit sets every state.
    void Invalidate();

    bool IsDirty(Flag flag) const {
        return (dirty_state >> static_cast<u32>(flag)) & 1;
    }
    u32 DirtyFlags() const {
        return dirty_state;
    }
    // Whether a commit would record anything. States that wait for their test to be turned on,
    // and one the device does not take, stay dirty through a commit without being recorded: with
    // only those dirty, which is how a draw without a stencil or depth-bias test leaves the state
    // after any invalidation, the caller is spared walking every flag for nothing.
    bool NeedsCommit(const DynamicStateSupport& support) const {
        return (dirty_state & ~HeldFlags(support)) != 0;
    }
    // Counts the stored values that changed; a caller that remembers it can tell whether anyone
    // set a new value since.
    u64 Changes() const {
        return changes;
    }
    // Counts the invalidations, which make states dirty without changing a stored value.
    u64 Invalidations() const {
        return invalidations;
    }

    BindCache binds;

private:
    void MarkDirty(Flag flag) {
        dirty_state |= 1u << static_cast<u32>(flag);
        ++changes;
    }
    static constexpr u32 Bit(Flag flag) {
        return 1u << static_cast<u32>(flag);
    }
    // The dirty flags a commit leaves alone now, with the bits past the last state.
    u32 HeldFlags(const DynamicStateSupport& support) const {
        constexpr u32 AllStates = (1u << static_cast<u32>(Flag::NumFlags)) - 1;
        constexpr u32 StencilStates =
            Bit(Flag::StencilFrontOps) | Bit(Flag::StencilFrontReference) |
            Bit(Flag::StencilFrontWriteMask) | Bit(Flag::StencilFrontCompareMask) |
            Bit(Flag::StencilBackOps) | Bit(Flag::StencilBackReference) |
            Bit(Flag::StencilBackWriteMask) | Bit(Flag::StencilBackCompareMask);
        u32 held = ~AllStates;
        held |= depth_test_enabled ? 0 : Bit(Flag::DepthCompareOp);
        held |= depth_bounds_test_enabled ? 0 : Bit(Flag::DepthBounds);
        held |= depth_bias_enabled ? 0 : Bit(Flag::DepthBias);
        held |= stencil_test_enabled ? 0 : StencilStates;
        held |= support.feedback_loop ? 0 : Bit(Flag::FeedbackLoopEnabled);
        return held;
    }
    bool TakeDirty(Flag flag) {
        const bool dirty = IsDirty(flag);
        dirty_state &= ~(1u << static_cast<u32>(flag));
        return dirty;
    }
    template <typename T>
    void Update(T& stored, const T& value, Flag flag) {
        if (!(stored == value)) {
            stored = value;
            MarkDirty(flag);
        }
    }
    template <typename T>
    void CommitPair(Flag front_flag, Flag back_flag, const T& front, const T& back,
                    const auto& emit);

    u32 dirty_state = 0;
    u64 changes = 0;
    u64 invalidations = 0;
    Viewports viewports{};
    Scissors scissors{};
    bool depth_test_enabled = false;
    bool depth_write_enabled = false;
    vk::CompareOp depth_compare_op{};
    bool depth_bounds_test_enabled = false;
    float depth_bounds_min = 0.0f;
    float depth_bounds_max = 0.0f;
    bool depth_bias_enabled = false;
    float depth_bias_constant = 0.0f;
    float depth_bias_clamp = 0.0f;
    float depth_bias_slope = 0.0f;
    bool stencil_test_enabled = false;
    StencilOps stencil_front_ops{};
    u32 stencil_front_reference = 0;
    u32 stencil_front_write_mask = 0;
    u32 stencil_front_compare_mask = 0;
    StencilOps stencil_back_ops{};
    u32 stencil_back_reference = 0;
    u32 stencil_back_write_mask = 0;
    u32 stencil_back_compare_mask = 0;
    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face{};
    std::array<float, 4> blend_constants{};
    ColorWriteMasks color_write_masks{};
    float line_width = 0.0f;
    bool feedback_loop_enabled = false;
};

} // namespace Vulkan
