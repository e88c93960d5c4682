#include <algorithm>
#include <array>
#include <cstring>
#include <typeinfo>

#include "video_core/renderer_vulkan/vk_command_stream.h"

namespace Vulkan {

namespace {

std::size_t AlignUp(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Left uninitialised: every byte handed out is written by its user first, and a fresh block's
// pages are then touched only as far as the stream fills it.
std::unique_ptr<u8[]> NewBuffer(std::size_t size) {
    return std::make_unique_for_overwrite<u8[]>(size);
}

// A recorded vkCmdDraw. Its own node type, rather than a closure, lets replay find runs of draws.
// The first vertex and the vertex count lie in the order of a multi-draw entry, and the instance
// count and first instance side by side, so that replay gathers a draw with one load and compares
// its instance range with another.
struct DrawCommand final : CommandStream::Command<DrawCommand> {
    DrawCommand(u32 vertices_, u32 instances_, u32 first_vertex_, u32 first_instance_)
        : first_vertex{first_vertex_}, vertices{vertices_}, instances{instances_},
          first_instance{first_instance_} {}
    void Execute(vk::CommandBuffer cmdbuf) const {
        cmdbuf.draw(vertices, instances, first_vertex, first_instance);
    }
    u32 first_vertex;
    u32 vertices;
    u32 instances;
    u32 first_instance;
};

// A recorded vkCmdDrawIndexed. A node type of its own, made from the values the caller passes in
// registers: a closure would be built on the caller's stack and read back a word at a time.
struct DrawIndexedCommand final : CommandStream::Command<DrawIndexedCommand> {
    DrawIndexedCommand(u32 indices_, u32 instances_, u32 first_index_, s32 vertex_offset_,
                       u32 first_instance_)
        : indices{indices_}, instances{instances_}, first_index{first_index_},
          vertex_offset{vertex_offset_}, first_instance{first_instance_} {}
    void Execute(vk::CommandBuffer cmdbuf) {
        cmdbuf.drawIndexed(indices, instances, first_index, vertex_offset, first_instance);
    }
    u32 indices;
    u32 instances;
    u32 first_index;
    s32 vertex_offset;
    u32 first_instance;
};

// The type has internal linkage: one type identity object serves the code that records draws and
// the code that replays them, so its address tells a draw apart, without the name comparison the
// general equality falls back to for every other node.
const DrawCommand* AsDraw(const CommandStream::CommandBase* node) {
    return node != nullptr && &typeid(*node) == &typeid(DrawCommand)
               ? static_cast<const DrawCommand*>(node)
               : nullptr;
}

// The instance count and first instance as one value: the two lie side by side, so this is one
// load.
u64 InstanceRange(const DrawCommand& draw) {
    return u64{draw.first_instance} << 32 | draw.instances;
}

// Draws of one multi-draw command gathered on the stack; a longer run takes several commands.
constexpr u32 MultiDrawBatch = 256;

// The nodes were written on the recording thread's core and lie one after the other in a block:
// replay asks for the line this far ahead of the node it runs, so that its transfer overlaps
// the driver calls in between instead of each line being awaited when its node comes up.
constexpr std::size_t ReplayPrefetchDistance = 512;

void PrefetchAhead(const CommandStream::CommandBase* node) {
    __builtin_prefetch(reinterpret_cast<const u8*>(node) + ReplayPrefetchDistance);
}

} // namespace

CommandStream::~CommandStream() {
    Reset();
}

void* CommandStream::Allocate(std::size_t size, std::size_t alignment) {
    if (size > LargeAllocation) {
        auto& buffer = large_blocks.emplace_back(NewBuffer(size + alignment));
        const auto address = reinterpret_cast<std::uintptr_t>(buffer.get());
        return reinterpret_cast<void*>(AlignUp(address, alignment));
    }
    if (block_end == 0) {
        EnterBlock(block_index);
    }
    while (true) {
        if (std::uintptr_t at; FromCurrentBlock(size, alignment, at)) {
            return reinterpret_cast<void*>(at);
        }
        // The rest of this block stays unused until the stream is rewound.
        EnterBlock(block_index + 1);
    }
}

void CommandStream::EnterBlock(std::size_t index) {
    if (index == blocks.size()) {
        blocks.emplace_back(NewBuffer(BlockSize));
    }
    block_index = index;
    cursor = reinterpret_cast<std::uintptr_t>(blocks[index].get());
    block_end = cursor + BlockSize;
    prefetch_end = block_end - PrefetchDistance;
}

// Kept to the in-line allocation and a jump to the rest, so that the common case saves no
// registers: every draw records one of these.
template <typename Node, typename... Args>
[[gnu::always_inline]] inline void CommandStream::Emplace(Args... args) {
    std::uintptr_t at;
    if (!FromCurrentBlock(sizeof(Node), alignof(Node), at)) [[unlikely]] {
        EmplacePastBlock<Node>(args...);
        return;
    }
    Append(new (reinterpret_cast<void*>(at)) Node(args...));
}

template <typename Node, typename... Args>
[[gnu::noinline]] void CommandStream::EmplacePastBlock(Args... args) {
    void* const memory = Allocate(sizeof(Node), alignof(Node));
    Append(new (memory) Node(args...));
}

void CommandStream::RecordDraw(u32 vertices, u32 instances, u32 first_vertex,
                               u32 first_instance) {
    Emplace<DrawCommand>(vertices, instances, first_vertex, first_instance);
}

void CommandStream::RecordDrawIndexed(u32 indices, u32 instances, u32 first_index,
                                      s32 vertex_offset, u32 first_instance) {
    Emplace<DrawIndexedCommand>(indices, instances, first_index, vertex_offset, first_instance);
}

void* CommandStream::CopyPastBlock(const void* data, std::size_t bytes, std::size_t alignment) {
    void* const copy = Allocate(bytes, alignment);
    std::memcpy(copy, data, bytes);
    return copy;
}

std::size_t CommandStream::Execute(vk::CommandBuffer cmdbuf, u32 multi_draw_limit) {
    const u32 batch = std::min(multi_draw_limit, MultiDrawBatch);
    CommandBase* node = first;
    if (batch <= 1) {
        while (node != nullptr) {
            PrefetchAhead(node);
            node = node->Replay(cmdbuf);
        }
        Rewind();
        return 0;
    }
    std::size_t run_draws = 0;
    // Left uninitialised: a command reads only the entries gathered for it.
    std::array<VkMultiDrawInfoEXT, MultiDrawBatch> infos;
    while (node != nullptr) {
        PrefetchAhead(node);
        const DrawCommand* draw = AsDraw(node);
        if (draw == nullptr) {
            node = node->Replay(cmdbuf);
            continue;
        }
        // A run of draws with one instance range, gathered up to the batch size and issued at
        // once; a run of one is a plain draw, issued from its node.
        const u32 instances = draw->instances;
        const u32 first_instance = draw->first_instance;
        const u64 range = InstanceRange(*draw);
        node = draw->next;
        const DrawCommand* following = AsDraw(node);
        if (following == nullptr || InstanceRange(*following) != range) {
            draw->Execute(cmdbuf);
            // Known to be a draw: its destructor is called without the virtual dispatch.
            draw->DrawCommand::~DrawCommand();
            continue;
        }
        infos[0] = VkMultiDrawInfoEXT{draw->first_vertex, draw->vertices};
        draw->DrawCommand::~DrawCommand();
        draw = following;
        u32 count = 1;
        do {
            infos[count++] = VkMultiDrawInfoEXT{draw->first_vertex, draw->vertices};
            PrefetchAhead(draw);
            node = draw->next;
            draw->DrawCommand::~DrawCommand();
            draw = AsDraw(node);
        } while (draw != nullptr && count < batch && InstanceRange(*draw) == range);
        cmdbuf.drawMultiEXT(count, reinterpret_cast<const vk::MultiDrawInfoEXT*>(infos.data()),
                            instances, first_instance, sizeof(VkMultiDrawInfoEXT));
        run_draws += count;
    }
    Rewind();
    return run_draws;
}

void CommandStream::Rewind() {
    if (blocks.empty()) {
        block_index = 0;
        cursor = block_end = prefetch_end = 0;
    } else {
        EnterBlock(0);
    }
    first = nullptr;
    tail = &first;
    num_commands = 0;
    large_blocks.clear();
}

void CommandStream::Reset() {
    CommandBase* node = first;
    while (node != nullptr) {
        CommandBase* const next = node->next;
        node->~CommandBase();
        node = next;
    }
    Rewind();
}

bool CommandStream::InBlock(const void* pointer, std::size_t index) const {
    if (index >= blocks.size()) {
        return false;
    }
    const u8* const begin = blocks[index].get();
    const u8* const address = static_cast<const u8*>(pointer);
    return address >= begin && address < begin + BlockSize;
}

} // namespace Vulkan
