#include <cstring>

#include "common/perf.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"

namespace Vulkan {

namespace {

using Common::Perf::Counter;

using Info = DynamicState::BindCache::Descriptors::Info;

template <typename T>
u64 HandleBits(T handle) {
    return reinterpret_cast<u64>(static_cast<typename T::CType>(handle));
}

// Remembers the descriptors of a write at `old`, which has room for them, each made once by
// `make` and compared while all before it were found equal: true when every one of them was.
// The words go one by one from the write to the memory, never through a copy of the descriptor
// on the stack: a copy stored in words and read back whole waits for its stores to retire.
template <typename Make>
[[gnu::always_inline]] inline bool KeepInfos(u32 count, Info* old, bool same, Make&& make) {
    u32 i = 0;
    for (; same && i < count; ++i) {
        const Info info = make(i);
        if (info.a != old[i].a || info.b != old[i].b || info.c != old[i].c) {
            old[i].a = info.a;
            old[i].b = info.b;
            old[i].c = info.c;
            same = false;
        }
    }
    for (; i < count; ++i) {
        const Info info = make(i);
        old[i].a = info.a;
        old[i].b = info.b;
        old[i].c = info.c;
    }
    return same;
}

// KeepInfos over the array the write's descriptor type reads, chosen once for the write.
bool KeepWriteInfos(const vk::WriteDescriptorSet& write, Info* old, bool same) {
    const u32 count = write.descriptorCount;
    const DescriptorArray array = DescriptorArrayOf(write.descriptorType);
    if (array == DescriptorArray::Images) {
        const vk::DescriptorImageInfo* const images = write.pImageInfo;
        return KeepInfos(count, old, same, [images](u32 i) {
            return Info{HandleBits(images[i].sampler), HandleBits(images[i].imageView),
                        static_cast<u64>(static_cast<s64>(static_cast<s32>(images[i].imageLayout)))};
        });
    }
    if (array == DescriptorArray::TexelBufferViews) {
        const vk::BufferView* const views = write.pTexelBufferView;
        return KeepInfos(count, old, same,
                         [views](u32 i) { return Info{HandleBits(views[i]), 0, 0}; });
    }
    const vk::DescriptorBufferInfo* const buffers = write.pBufferInfo;
    return KeepInfos(count, old, same, [buffers](u32 i) {
        return Info{HandleBits(buffers[i].buffer), buffers[i].offset, buffers[i].range};
    });
}

bool SameBinding(const vk::VertexInputBindingDescription2EXT& a,
                 const vk::VertexInputBindingDescription2EXT& b) {
    return a.sType == b.sType && a.pNext == b.pNext && a.binding == b.binding &&
           a.stride == b.stride && a.inputRate == b.inputRate && a.divisor == b.divisor;
}

bool SameAttribute(const vk::VertexInputAttributeDescription2EXT& a,
                   const vk::VertexInputAttributeDescription2EXT& b) {
    return a.sType == b.sType && a.pNext == b.pNext && a.location == b.location &&
           a.binding == b.binding && a.format == b.format && a.offset == b.offset;
}

} // namespace

void DynamicState::BindCache::NotePipeline(u32 slot, vk::Pipeline pipeline,
                                            bool dynamic_vertex_input) {
    pipelines[slot] = pipeline;
    if (slot == 0 && !dynamic_vertex_input) {
        // A graphics pipeline with static vertex input replaces the dynamic one.
        vertex_input_known = false;
    }
}

bool DynamicState::BindCache::SkipOtherPush(Push& push, vk::PipelineLayout layout,
                                            vk::ShaderStageFlags stages, u32 offset, u32 size,
                                            const void* values) {
    if (size == 0 || size > MaxPushBytes) {
        push.size = 0;
        ++push_epoch;
        return false;
    }
    if (push.size != size || push.layout != layout || push.stages != stages ||
        push.offset != offset || std::memcmp(push.data.data(), values, size) != 0) {
        ++push_epoch;
        push.layout = layout;
        push.stages = stages;
        push.offset = offset;
        push.size = size;
        std::memcpy(push.data.data(), values, size);
        return false;
    }
    if (!SkipEnabled()) {
        return false;
    }
    Common::Perf::Add(Counter::ConstantPushesSkipped, 1);
    return true;
}

bool DynamicState::BindCache::SkipDescriptors(vk::PipelineBindPoint bind_point,
                                              vk::PipelineLayout layout, u32 set,
                                              std::span<const vk::WriteDescriptorSet> writes) {
    if (bind_point != vk::PipelineBindPoint::eGraphics &&
        bind_point != vk::PipelineBindPoint::eCompute) {
        return false;
    }
    Common::Perf::Add(Counter::DescriptorPushes, 1);
    Descriptors& slot = descriptors[bind_point == vk::PipelineBindPoint::eCompute ? 1 : 0];
    const u32 num_writes = static_cast<u32>(writes.size());
    if (set != 0 || num_writes > Descriptors::MaxWrites) {
        slot.num_writes = Descriptors::Unknown;
        ++push_epoch;
        return false;
    }
    // One pass over the writes: each descriptor is compared with its remembered one while all
    // before it matched, and from the first difference on each is remembered in its place, so
    // that a push that differs is remembered whole by the end. A write that cannot be remembered
    // (one with a chain, or past the room for descriptors) forgets the push.
    bool same = slot.num_writes == num_writes && slot.layout == layout;
    u32 info_index = 0;
    for (u32 w = 0; w < num_writes; ++w) {
        const vk::WriteDescriptorSet& write = writes[w];
        const u32 count = write.descriptorCount;
        if (write.pNext != nullptr || u64{info_index} + count > Descriptors::MaxInfos) {
            slot.num_writes = Descriptors::Unknown;
            ++push_epoch;
            return false;
        }
        Descriptors::Write& stored = slot.writes[w];
        if (!same || stored.binding != write.dstBinding ||
            stored.array_element != write.dstArrayElement || stored.count != count ||
            stored.type != write.descriptorType) {
            same = false;
            stored = {write.dstBinding, write.dstArrayElement, count, write.descriptorType};
        }
        same = KeepWriteInfos(write, slot.infos.data() + info_index, same);
        info_index += count;
    }
    if (same && info_index == slot.num_infos) {
        if (!SkipEnabled()) {
            return false;
        }
        Common::Perf::Add(Counter::DescriptorPushesSkipped, 1);
        return true;
    }
    slot.layout = layout;
    slot.num_writes = num_writes;
    slot.num_infos = info_index;
    ++push_epoch;
    return false;
}

bool DynamicState::BindCache::SkipVertexInput(
    std::span<const vk::VertexInputBindingDescription2EXT> bindings,
    std::span<const vk::VertexInputAttributeDescription2EXT> attributes) {
    Common::Perf::Add(Counter::VertexInputSets, 1);
    if (bindings.size() > MaxVertexInputs || attributes.size() > MaxVertexInputs) {
        vertex_input_known = false;
        return false;
    }
    bool equal = vertex_input_known && bindings.size() == num_vertex_bindings &&
                 attributes.size() == num_vertex_attributes;
    for (std::size_t i = 0; equal && i < bindings.size(); ++i) {
        equal = SameBinding(bindings[i], vertex_bindings[i]);
    }
    for (std::size_t i = 0; equal && i < attributes.size(); ++i) {
        equal = SameAttribute(attributes[i], vertex_attributes[i]);
    }
    if (equal) {
        if (!SkipEnabled()) {
            return false;
        }
        Common::Perf::Add(Counter::VertexInputSetsSkipped, 1);
        return true;
    }
    num_vertex_bindings = static_cast<u32>(bindings.size());
    num_vertex_attributes = static_cast<u32>(attributes.size());
    std::copy(bindings.begin(), bindings.end(), vertex_bindings.begin());
    std::copy(attributes.begin(), attributes.end(), vertex_attributes.begin());
    vertex_input_known = true;
    return false;
}

void DynamicState::BindCache::ForgetDescriptors(vk::PipelineBindPoint bind_point) {
    descriptors[bind_point == vk::PipelineBindPoint::eCompute ? 1 : 0].num_writes =
        Descriptors::Unknown;
    ++push_epoch;
}

void DynamicState::BindCache::Forget() {
    ++epoch;
    ++push_epoch;
    pipelines = {};
    pushes[0].size = 0;
    pushes[1].size = 0;
    descriptors[0].num_writes = Descriptors::Unknown;
    descriptors[1].num_writes = Descriptors::Unknown;
    vertex_input_known = false;
    index_known = false;
}

} // namespace Vulkan
