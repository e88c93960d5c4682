/*
 * Turns Vulkan calls into either immediate calls on a command buffer or nodes of the scheduler's
 * stream, which are replayed later in the order they were recorded. Several bind methods first ask
 * the scheduler's bind memory whether the same state is already in force; a hit returns early, a
 * miss bumps an epoch and records. Recording goes through Target(), which picks the destination,
 * and moves on to Stream() only when that gives a null handle. Commands made of plain values share
 * Run(), while those with arrays copy them into the stream first and capture the copies. Those
 * copies live in the stream's own memory, so they stay valid until it is rewound after replay.
 */
#pragma once

#include <array>
#include <span>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_command_stream.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// Entry points the headers' dispatcher does not know; loaded once per device.
void LoadRecorderEntryPoints(vk::Device device);

// The front through which Vulkan commands are recorded for a scheduler: straight into its current
// command buffer when it has one, otherwise into its command stream for the recorder thread, with
// every array argument copied so the caller may reuse its own at once. A recorder over a plain
// command buffer always records at once. Method names are the Vulkan commands'.
class CommandRecorder {
public:
    // Keeps only a pointer, so the scheduler must outlive the recorder. The destination is not
    // fixed here: each recorded command asks the scheduler again.
    explicit CommandRecorder(Scheduler& scheduler_) : scheduler{&scheduler_} {}
    // Leaves the scheduler null, which turns off the bind memory as well: repeated binds through
    // such a recorder are all recorded.
    explicit CommandRecorder(vk::CommandBuffer fixed_) : fixed{fixed_} {}

    // Binding.
    // Every draw binds its pipeline, nearly always the one bound already: the test of the bind
    // memory is forced in line, the recording of a bind stays behind a call.
    // `dynamic_vertex_input`: the pipeline was built to take its vertex input from the dynamic
    // state, so the input set before the bind stays in force.
    [[gnu::always_inline]] void bindPipeline(vk::PipelineBindPoint bind_point,
                                             vk::Pipeline pipeline,
                                             bool dynamic_vertex_input = false) const {
        // The bind memory belongs to the scheduler, so a recorder over a plain command buffer goes
        // straight to recording.
        if (scheduler) {
            // The bind point is tested first, so that SkipPipeline is asked about graphics and
            // compute alone. A pipeline at another bind point is recorded each time.
            if (IsCachedBindPoint(bind_point) &&
                Binds().SkipPipeline(bind_point, pipeline, dynamic_vertex_input)) {
                // A skipped bind adds no node to the stream. That matters beyond its own cost:
                // replay merges neighbouring draws, and a bind node between two of them would
                // split the run.
                return;
            }
            // Reached on a miss and for uncached bind points alike, so the epoch moves with each
            // pipeline bind that is really recorded and stands still for a skipped one.
            ++Binds().epoch;
        }
        RecordBindPipeline(bind_point, pipeline);
    }
    void bindIndexBuffer(vk::Buffer buffer, vk::DeviceSize offset, vk::IndexType type) const {
        if (scheduler) {
            // Buffer, offset and type are tested together: the same buffer at another offset is a
            // different binding and has to be recorded.
            if (Binds().SkipIndexBuffer(buffer, offset, type)) {
                return;
            }
            ++Binds().epoch;
        }
        Run([=](vk::CommandBuffer cmd) { cmd.bindIndexBuffer(buffer, offset, type); });
    }
    // `first` is the binding number, not an index into the arrays. With first = 2 and count = 3,
    // elements 0 to 2 are read and bound to bindings 2, 3 and 4. This method neither asks the bind
    // memory nor moves the epoch.
    void bindVertexBuffers(u32 first, u32 count, const vk::Buffer* buffers,
                           const vk::DeviceSize* offsets) const {
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.bindVertexBuffers(first, count, buffers, offsets);
            return;
        }
        CommandStream& stream = Stream();
        // The copies are made before the closure, which captures their addresses. Capturing the
        // parameters instead would keep pointers to the caller's arrays, which may be gone or
        // overwritten by the time of replay.
        const vk::Buffer* const buffers_copy = stream.Copy(buffers, count);
        const vk::DeviceSize* const offsets_copy = stream.Copy(offsets, count);
        stream.Record([=](vk::CommandBuffer cmd) {
            cmd.bindVertexBuffers(first, count, buffers_copy, offsets_copy);
        });
    }
    void bindVertexBuffers2(u32 first, u32 count, const vk::Buffer* buffers,
                            const vk::DeviceSize* offsets, const vk::DeviceSize* sizes,
                            const vk::DeviceSize* strides) const {
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.bindVertexBuffers2(first, count, buffers, offsets, sizes, strides);
            return;
        }
        // Four parallel arrays of `count` elements each: element i of every one describes binding
        // first + i, so they must be copied with the same count.
        CommandStream& stream = Stream();
        const vk::Buffer* const buffers_copy = stream.Copy(buffers, count);
        const vk::DeviceSize* const offsets_copy = stream.Copy(offsets, count);
        const vk::DeviceSize* const sizes_copy = stream.Copy(sizes, count);
        const vk::DeviceSize* const strides_copy = stream.Copy(strides, count);
        stream.Record([=](vk::CommandBuffer cmd) {
            cmd.bindVertexBuffers2(first, count, buffers_copy, offsets_copy, sizes_copy,
                                   strides_copy);
        });
    }
    void setVertexInputEXT(
        std::span<const vk::VertexInputBindingDescription2EXT> bindings,
        std::span<const vk::VertexInputAttributeDescription2EXT> attributes) const {
        if (scheduler) {
            // The test takes both spans because one command replaces the whole vertex input; a
            // change in either the bindings or the attributes calls for recording both.
            if (Binds().SkipVertexInput(bindings, attributes)) {
                return;
            }
            ++Binds().epoch;
        }
        // The counts are taken out of the spans so that the closure captures numbers and stream
        // pointers. A captured span would still point at the caller's elements.
        const u32 num_bindings = static_cast<u32>(bindings.size());
        const u32 num_attributes = static_cast<u32>(attributes.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.setVertexInputEXT(num_bindings, bindings.data(), num_attributes,
                                  attributes.data());
            return;
        }
        CommandStream& stream = Stream();
        // The copy is flat: a structure hung on an element's pNext would not be copied along with
        // it.
        const auto* const bindings_copy = stream.Copy(bindings.data(), bindings.size());
        const auto* const attributes_copy = stream.Copy(attributes.data(), attributes.size());
        stream.Record([=](vk::CommandBuffer cmd) {
            cmd.setVertexInputEXT(num_bindings, bindings_copy, num_attributes, attributes_copy);
        });
    }
    // Every draw pushes its constants: in line, so that the bind memory's test sees their size.
    [[gnu::always_inline]] void pushConstants(vk::PipelineLayout layout,
                                              vk::ShaderStageFlags stages, u32 offset, u32 size,
                                              const void* values) const {
        if (scheduler) {
            // The test comes before any copy, so constants that are already in force cost no
            // stream memory.
            if (Binds().SkipPush(layout, stages, offset, size, values)) {
                return;
            }
            ++Binds().epoch;
        }
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.pushConstants(layout, stages, offset, size, values);
            return;
        }
        CommandStream& stream = Stream();
        // Copied as bytes because `size` counts bytes and the type behind `values` is unknown: for
        // two four-float vectors, 32 elements of u8 are copied. `offset` is the place in the push
        // constant range and does not shift the source pointer.
        const u8* const copy = stream.Copy(static_cast<const u8*>(values), size);
        stream.Record(
            [=](vk::CommandBuffer cmd) { cmd.pushConstants(layout, stages, offset, size, copy); });
    }
    // Every draw pushes its descriptors, nearly always the ones pushed already: the test of the
    // bind memory is made from here, the recording of a push stays behind a call.
    [[gnu::always_inline]] void pushDescriptorSetKHR(
        vk::PipelineBindPoint bind_point, vk::PipelineLayout layout, u32 set,
        std::span<const vk::WriteDescriptorSet> writes) const {
        // On a miss the span is handed on as it is. Each write holds pointers to further image,
        // buffer or texel view arrays, so copying the writes alone would not be enough for a later
        // replay; this is why the push does not use the plain copy pattern of the other methods.
        if (scheduler) {
            if (Binds().SkipDescriptors(bind_point, layout, set, writes)) {
                return;
            }
            ++Binds().epoch;
        }
        RecordPushDescriptorSet(bind_point, layout, set, writes);
    }
    void bindDescriptorSets(vk::PipelineBindPoint bind_point, vk::PipelineLayout layout,
                            u32 first_set, std::span<const vk::DescriptorSet> sets,
                            std::span<const u32> dynamic_offsets) const {
        if (scheduler) {
            ++Binds().epoch;
            // Binding sets replaces what was pushed at this bind point. Without forgetting it, a
            // later push equal to the last one would be skipped and the draw would read the bound
            // sets instead.
            Binds().ForgetDescriptors(bind_point);
        }
        const u32 num_sets = static_cast<u32>(sets.size());
        // With no dynamic offsets this is 0, and Vulkan then does not read the offsets pointer.
        const u32 num_offsets = static_cast<u32>(dynamic_offsets.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.bindDescriptorSets(bind_point, layout, first_set, num_sets, sets.data(),
                                   num_offsets, dynamic_offsets.data());
            return;
        }
        CommandStream& stream = Stream();
        const vk::DescriptorSet* const sets_copy = stream.Copy(sets.data(), sets.size());
        const u32* const offsets_copy =
            stream.Copy(dynamic_offsets.data(), dynamic_offsets.size());
        stream.Record([=](vk::CommandBuffer cmd) {
            cmd.bindDescriptorSets(bind_point, layout, first_set, num_sets, sets_copy,
                                   num_offsets, offsets_copy);
        });
    }

    // Drawing and dispatching. A draw is recorded for every draw the game makes: forced in line,
    // as the compiler would otherwise keep it a call of its own.
    [[gnu::always_inline]] void draw(u32 vertices, u32 instances, u32 first_vertex,
                                     u32 first_instance) const {
        // In direct mode draws are issued one by one; merging them happens only when a stream is
        // replayed.
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.draw(vertices, instances, first_vertex, first_instance);
            return;
        }
        // Stored as a draw node rather than a closure, so that replay can recognise it.
        // Neighbouring draws with equal instance count and first instance may become one
        // multi-draw: draw(3, 1, 0, 0) followed by draw(6, 1, 3, 0) gives entries {0, 3} and {3,
        // 6}. Recording this through Run() would still draw correctly, but would hide it from the
        // merging.
        Stream().RecordDraw(vertices, instances, first_vertex, first_instance);
    }
    [[gnu::always_inline]] void drawIndexed(u32 indices, u32 instances, u32 first_index,
                                            s32 vertex_offset, u32 first_instance) const {
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.drawIndexed(indices, instances, first_index, vertex_offset, first_instance);
            return;
        }
        // Also a node type of its own, but replayed one at a time: an indexed draw between two
        // plain draws ends their run.
        Stream().RecordDrawIndexed(indices, instances, first_index, vertex_offset,
                                   first_instance);
    }
    // Only the handle is captured, which does not keep the buffer alive. The draw arguments are
    // read from it when the GPU executes the command, so the buffer must exist and its contents be
    // written by then.
    void drawIndirect(vk::Buffer buffer, vk::DeviceSize offset, u32 count, u32 stride) const {
        Run([=](vk::CommandBuffer cmd) { cmd.drawIndirect(buffer, offset, count, stride); });
    }
    void drawIndexedIndirect(vk::Buffer buffer, vk::DeviceSize offset, u32 count,
                             u32 stride) const {
        Run([=](vk::CommandBuffer cmd) {
            cmd.drawIndexedIndirect(buffer, offset, count, stride);
        });
    }
    // The number of draws comes from `count_buffer` at execution and is capped by `max_count`: a
    // stored 9 with max_count = 4 draws 4 times.
    void drawIndirectCount(vk::Buffer buffer, vk::DeviceSize offset, vk::Buffer count_buffer,
                           vk::DeviceSize count_offset, u32 max_count, u32 stride) const {
        Run([=](vk::CommandBuffer cmd) {
            cmd.drawIndirectCount(buffer, offset, count_buffer, count_offset, max_count, stride);
        });
    }
    void drawIndexedIndirectCount(vk::Buffer buffer, vk::DeviceSize offset,
                                  vk::Buffer count_buffer, vk::DeviceSize count_offset,
                                  u32 max_count, u32 stride) const {
        Run([=](vk::CommandBuffer cmd) {
            cmd.drawIndexedIndirectCount(buffer, offset, count_buffer, count_offset, max_count,
                                         stride);
        });
    }
    void dispatch(u32 x, u32 y, u32 z) const {
        Run([=](vk::CommandBuffer cmd) { cmd.dispatch(x, y, z); });
    }
    void dispatchIndirect(vk::Buffer buffer, vk::DeviceSize offset) const {
        Run([=](vk::CommandBuffer cmd) { cmd.dispatchIndirect(buffer, offset); });
    }

    // Synchronisation and rendering.
    void pipelineBarrier2(const vk::DependencyInfo& dependency) const;
    // Takes a structure that points to the attachment descriptions, so capturing it by value would
    // not be enough for the stream: the attachments have to be copied too.
    void beginRendering(const vk::RenderingInfo& rendering) const;
    // Captures nothing, since the command takes no arguments. Its place in the stream is what
    // closes the rendering begun before it.
    void endRendering() const {
        Run([](vk::CommandBuffer cmd) { cmd.endRendering(); });
    }

    // Transfers.
    void copyBuffer(vk::Buffer src, vk::Buffer dst,
                    std::span<const vk::BufferCopy> regions) const {
        // Captured by the closure in place of the span, as in the other region copies below.
        const u32 count = static_cast<u32>(regions.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.copyBuffer(src, dst, count, regions.data());
            return;
        }
        CommandStream& stream = Stream();
        const vk::BufferCopy* const copy = stream.Copy(regions.data(), regions.size());
        stream.Record([=](vk::CommandBuffer cmd) { cmd.copyBuffer(src, dst, count, copy); });
    }
    // No layout is changed here: `dst_layout` states the layout the image will be in when the
    // command executes, so any transition must be recorded earlier. The same holds for the other
    // image transfers.
    void copyBufferToImage(vk::Buffer src, vk::Image dst, vk::ImageLayout dst_layout,
                           std::span<const vk::BufferImageCopy> regions) const {
        const u32 count = static_cast<u32>(regions.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.copyBufferToImage(src, dst, dst_layout, count, regions.data());
            return;
        }
        CommandStream& stream = Stream();
        const vk::BufferImageCopy* const copy = stream.Copy(regions.data(), regions.size());
        stream.Record([=](vk::CommandBuffer cmd) {
            cmd.copyBufferToImage(src, dst, dst_layout, count, copy);
        });
    }
    void copyImageToBuffer(vk::Image src, vk::ImageLayout src_layout, vk::Buffer dst,
                           std::span<const vk::BufferImageCopy> regions) const {
        const u32 count = static_cast<u32>(regions.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.copyImageToBuffer(src, src_layout, dst, count, regions.data());
            return;
        }
        CommandStream& stream = Stream();
        const vk::BufferImageCopy* const copy = stream.Copy(regions.data(), regions.size());
        stream.Record([=](vk::CommandBuffer cmd) {
            cmd.copyImageToBuffer(src, src_layout, dst, count, copy);
        });
    }
    // Source and destination each bring their own layout; the argument order pairs every image
    // with the layout that follows it.
    void copyImage(vk::Image src, vk::ImageLayout src_layout, vk::Image dst,
                   vk::ImageLayout dst_layout, std::span<const vk::ImageCopy> regions) const {
        const u32 count = static_cast<u32>(regions.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.copyImage(src, src_layout, dst, dst_layout, count, regions.data());
            return;
        }
        CommandStream& stream = Stream();
        const vk::ImageCopy* const copy = stream.Copy(regions.data(), regions.size());
        stream.Record([=](vk::CommandBuffer cmd) {
            cmd.copyImage(src, src_layout, dst, dst_layout, count, copy);
        });
    }
    void resolveImage(vk::Image src, vk::ImageLayout src_layout, vk::Image dst,
                      vk::ImageLayout dst_layout, std::span<const vk::ImageResolve> regions) const {
        const u32 count = static_cast<u32>(regions.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.resolveImage(src, src_layout, dst, dst_layout, count, regions.data());
            return;
        }
        CommandStream& stream = Stream();
        const vk::ImageResolve* const copy = stream.Copy(regions.data(), regions.size());
        stream.Record([=](vk::CommandBuffer cmd) {
            cmd.resolveImage(src, src_layout, dst, dst_layout, count, copy);
        });
    }
    void clearColorImage(vk::Image image, vk::ImageLayout layout, const vk::ClearColorValue& color,
                         std::span<const vk::ImageSubresourceRange> ranges) const {
        const u32 count = static_cast<u32>(ranges.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.clearColorImage(image, layout, &color, count, ranges.data());
            return;
        }
        CommandStream& stream = Stream();
        const vk::ImageSubresourceRange* const copy = stream.Copy(ranges.data(), ranges.size());
        stream.Record([=](vk::CommandBuffer cmd) {
            // `color` is a reference parameter, but a capture by copy copies the value it refers
            // to. Inside the closure `&color` is therefore the address of the closure's own
            // member, valid at replay after the caller's colour is gone.
            cmd.clearColorImage(image, layout, &color, count, copy);
        });
    }
    // `data` is one 32-bit word repeated over the range, while `size` counts bytes: a size of 16
    // writes the word four times.
    void fillBuffer(vk::Buffer buffer, vk::DeviceSize offset, vk::DeviceSize size,
                    u32 data) const {
        Run([=](vk::CommandBuffer cmd) { cmd.fillBuffer(buffer, offset, size, data); });
    }
    void updateBuffer(vk::Buffer buffer, vk::DeviceSize offset, vk::DeviceSize size,
                      const void* data) const {
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.updateBuffer(buffer, offset, size, data);
            return;
        }
        CommandStream& stream = Stream();
        // The element type is u8 so that `size`, in bytes, is also the element count. The contents
        // are taken now, and later changes to the caller's memory do not reach the buffer.
        const u8* const copy = stream.Copy(static_cast<const u8*>(data), size);
        stream.Record([=](vk::CommandBuffer cmd) { cmd.updateBuffer(buffer, offset, size, copy); });
    }

    // Queries.
    void beginQuery(vk::QueryPool pool, u32 query, vk::QueryControlFlags flags) const {
        // Begin and end are separate nodes, so the query covers the commands recorded between the
        // two calls.
        Run([=](vk::CommandBuffer cmd) { cmd.beginQuery(pool, query, flags); });
    }
    void endQuery(vk::QueryPool pool, u32 query) const {
        Run([=](vk::CommandBuffer cmd) { cmd.endQuery(pool, query); });
    }
    void copyQueryPoolResults(vk::QueryPool pool, u32 first, u32 count, vk::Buffer dst,
                              vk::DeviceSize offset, vk::DeviceSize stride,
                              vk::QueryResultFlags flags) const {
        // `offset` and `stride` describe the destination buffer, whereas `first` and `count`
        // select queries in the pool.
        Run([=](vk::CommandBuffer cmd) {
            cmd.copyQueryPoolResults(pool, first, count, dst, offset, stride, flags);
        });
    }

    // Dynamic state.
    void setViewportWithCount(std::span<const vk::Viewport> viewports) const {
        // The number of viewports is itself part of the state set by this command, so the span
        // must hold the full set and not only those that changed.
        const u32 count = static_cast<u32>(viewports.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.setViewportWithCount(count, viewports.data());
            return;
        }
        CommandStream& stream = Stream();
        const vk::Viewport* const copy = stream.Copy(viewports.data(), viewports.size());
        stream.Record([=](vk::CommandBuffer cmd) { cmd.setViewportWithCount(count, copy); });
    }
    void setScissorWithCount(std::span<const vk::Rect2D> scissors) const {
        const u32 count = static_cast<u32>(scissors.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.setScissorWithCount(count, scissors.data());
            return;
        }
        CommandStream& stream = Stream();
        const vk::Rect2D* const copy = stream.Copy(scissors.data(), scissors.size());
        stream.Record([=](vk::CommandBuffer cmd) { cmd.setScissorWithCount(count, copy); });
    }
    // This setter and the ones that follow record on each call: nothing here compares the value
    // with the last one set.
    void setDepthTestEnable(bool enable) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setDepthTestEnable(enable); });
    }
    void setDepthWriteEnable(bool enable) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setDepthWriteEnable(enable); });
    }
    void setDepthCompareOp(vk::CompareOp op) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setDepthCompareOp(op); });
    }
    void setDepthBoundsTestEnable(bool enable) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setDepthBoundsTestEnable(enable); });
    }
    void setDepthBounds(float min, float max) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setDepthBounds(min, max); });
    }
    void setDepthBiasEnable(bool enable) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setDepthBiasEnable(enable); });
    }
    // The clamp stands between the constant and the slope factor, as in Vulkan. All three are
    // floats, so a swapped pair would compile unnoticed.
    void setDepthBias(float constant, float clamp, float slope) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setDepthBias(constant, clamp, slope); });
    }
    void setStencilTestEnable(bool enable) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setStencilTestEnable(enable); });
    }
    // The depth-fail operation comes after the pass operation, in Vulkan's order; the three share
    // a type, so the compiler cannot catch a mix-up.
    void setStencilOp(vk::StencilFaceFlags faces, vk::StencilOp fail, vk::StencilOp pass,
                      vk::StencilOp depth_fail, vk::CompareOp compare) const {
        Run([=](vk::CommandBuffer cmd) {
            cmd.setStencilOp(faces, fail, pass, depth_fail, compare);
        });
    }
    void setStencilReference(vk::StencilFaceFlags faces, u32 reference) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setStencilReference(faces, reference); });
    }
    void setStencilWriteMask(vk::StencilFaceFlags faces, u32 mask) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setStencilWriteMask(faces, mask); });
    }
    void setStencilCompareMask(vk::StencilFaceFlags faces, u32 mask) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setStencilCompareMask(faces, mask); });
    }
    void setPrimitiveRestartEnable(bool enable) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setPrimitiveRestartEnable(enable); });
    }
    void setRasterizerDiscardEnable(bool enable) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setRasterizerDiscardEnable(enable); });
    }
    void setCullMode(vk::CullModeFlags mode) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setCullMode(mode); });
    }
    void setFrontFace(vk::FrontFace face) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setFrontFace(face); });
    }
    void setBlendConstants(const float constants[4]) const {
        // The parameter is really a pointer, and capturing it would store only the address. The
        // array holds the four floats by value, so the closure carries them and Run() can be used
        // without a stream copy.
        const std::array<float, 4> values{constants[0], constants[1], constants[2], constants[3]};
        Run([=](vk::CommandBuffer cmd) { cmd.setBlendConstants(values.data()); });
    }
    // Element 0 applies to colour attachment `first`: with first = 1 and two masks, attachments 1
    // and 2 are set.
    void setColorWriteMaskEXT(u32 first, std::span<const vk::ColorComponentFlags> masks) const {
        const u32 count = static_cast<u32>(masks.size());
        if (const vk::CommandBuffer cmd = Target()) {
            cmd.setColorWriteMaskEXT(first, count, masks.data());
            return;
        }
        CommandStream& stream = Stream();
        const vk::ColorComponentFlags* const copy = stream.Copy(masks.data(), masks.size());
        stream.Record([=](vk::CommandBuffer cmd) { cmd.setColorWriteMaskEXT(first, count, copy); });
    }
    void setLineWidth(float width) const {
        Run([=](vk::CommandBuffer cmd) { cmd.setLineWidth(width); });
    }
    void setAttachmentFeedbackLoopEnableEXT(vk::ImageAspectFlags aspects) const;

    // Null for a recorder made over a plain command buffer, so callers must test it before use.
    Scheduler* GetScheduler() const {
        return scheduler;
    }

    // Commands that code outside the renderer records into the command buffer itself; the
    // function must own copies of everything it reads.
    template <typename F>
    void RecordExternal(F&& func) const {
        // The bind memory is neither asked nor told here: what the function binds leaves the
        // remembered state and the epoch as they were.
        Run(std::forward<F>(func));
    }

private:
    static bool IsCachedBindPoint(vk::PipelineBindPoint bind_point) {
        return bind_point == vk::PipelineBindPoint::eGraphics ||
               bind_point == vk::PipelineBindPoint::eCompute;
    }

    // Dereferences the scheduler without a test, so callers check it first. It can hand out a
    // mutable reference from a const method because the memory lies in the scheduler, not in the
    // recorder.
    DynamicState::BindCache& Binds() const {
        return scheduler->dynamic_state.binds;
    }

    // The command buffer to record into at once, or null when the command goes to the stream.
    vk::CommandBuffer Target() const {
        if (scheduler) {
            // The check sits here because both ways of recording pass through this method. A bind
            // skipped by the bind memory returns earlier and does not reach it.
            scheduler->AssertCpRecordingLane();
            // Set before the destination is known, so commands sent to the stream count as use of
            // the session too.
            scheduler->session_used = true;
            // Read afresh for each command, so a recorder that is kept follows the scheduler when
            // it changes between direct recording and the stream. A null handle here selects the
            // stream.
            return scheduler->direct_cmdbuf;
        }
        return fixed;
    }

    // Only after Target() found no command buffer: it has checked the lane and marked the
    // session used.
    CommandStream& Stream() const {
        // Fails when a recorder was built over a null command buffer: Target() then returns null
        // although there is no scheduler to supply a stream.
        ASSERT_MSG(scheduler != nullptr, "Recording without a scheduler or a command buffer");
        return scheduler->OpenStream();
    }

    void RecordPushDescriptorSet(vk::PipelineBindPoint bind_point, vk::PipelineLayout layout,
                                 u32 set, std::span<const vk::WriteDescriptorSet> writes) const;

    // Kept out of line so that the forced in-line bindPipeline adds only the test and a call at
    // each place it is used.
    [[gnu::noinline]] void RecordBindPipeline(vk::PipelineBindPoint bind_point,
                                              vk::Pipeline pipeline) const {
        Run([=](vk::CommandBuffer cmd) { cmd.bindPipeline(bind_point, pipeline); });
    }

    // Commands whose arguments are all plain values.
    template <typename F>
    void Run(F&& func) const {
        if (const vk::CommandBuffer cmd = Target()) {
            func(cmd);
            return;
        }
        Stream().Record(std::forward<F>(func));
    }

    Scheduler* scheduler = nullptr;
    vk::CommandBuffer fixed;
};

inline CommandRecorder Scheduler::Recorder() {
    return CommandRecorder{*this};
}

} // namespace Vulkan
