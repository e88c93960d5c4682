#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/prefetch.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Vulkan commands recorded for later replay into a command buffer by another thread. It is an
// arena (reused 64 KiB blocks, so steady-state recording allocates nothing) and an intrusive list
// of command nodes in recording order. Used by one thread at a time; hand-over is the owner's job.
class CommandStream {
public:
    static constexpr std::size_t BlockSize = 65536;
    // Larger allocations get a buffer of their own, freed at the next rewind.
    static constexpr std::size_t LargeAllocation = 32768;

    struct CommandBase {
        virtual ~CommandBase() = default;
        // Runs the command and destroys it; returns the node recorded after it. Replay makes one
        // call of it per command rather than one to run and one to destroy.
        virtual CommandBase* Replay(vk::CommandBuffer cmdbuf) = 0;
        CommandBase* next = nullptr;
    };

    // The base of every command type: `Derived` is final and has `Execute(vk::CommandBuffer)`,
    // which replay calls, and destroys, without any further dispatch.
    template <typename Derived>
    struct Command : CommandBase {
        CommandBase* Replay(vk::CommandBuffer cmdbuf) final {
            CommandBase* const following = next;
            Derived* const self = static_cast<Derived*>(this);
            self->Execute(cmdbuf);
            self->~Derived();
            return following;
        }
    };

    template <typename F>
    struct TypedCommand final : Command<TypedCommand<F>> {
        explicit TypedCommand(F&& func_) : func{std::move(func_)} {}
        void Execute(vk::CommandBuffer cmdbuf) {
            func(cmdbuf);
        }
        F func;
    };

    CommandStream() = default;
    ~CommandStream();

    CommandStream(const CommandStream&) = delete;
    CommandStream& operator=(const CommandStream&) = delete;

    // Valid until the next rewind or reset; `alignment` is a power of two.
    void* Allocate(std::size_t size, std::size_t alignment);

    // A private copy of the array; null for an empty or null array. The arrays a draw's commands
    // carry are short, most of them one element: their room in the current block is found in
    // line and a single element is copied without a call.
    template <typename T>
    T* Copy(const T* data, std::size_t count) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (data == nullptr || count == 0) {
            return nullptr;
        }
        const std::size_t bytes = sizeof(T) * count;
        std::uintptr_t at;
        if (bytes > LargeAllocation || !FromCurrentBlock(bytes, alignof(T), at)) [[unlikely]] {
            return static_cast<T*>(CopyPastBlock(data, bytes, alignof(T)));
        }
        void* const memory = reinterpret_cast<void*>(at);
        if (count == 1) {
            std::memcpy(memory, data, sizeof(T));
        } else {
            std::memcpy(memory, data, bytes);
        }
        return static_cast<T*>(memory);
    }

    template <typename F>
    void Record(F&& func) {
        using Node = TypedCommand<std::remove_cvref_t<F>>;
        void* const memory = AllocateNode<sizeof(Node), alignof(Node)>();
        Append(new (memory) Node(std::remove_cvref_t<F>(std::forward<F>(func))));
    }

    // A node of type `Node` made from `args`, with `extra` bytes right after it for the arrays it
    // carries, in one piece: a command whose arrays are copied along takes one allocation rather
    // than one per array. The caller fills those bytes before the stream is replayed.
    template <typename Node, typename... Args>
    Node* EmplaceWithArrays(std::size_t extra, Args&&... args) {
        static_assert(std::is_base_of_v<CommandBase, Node>);
        const std::size_t size = sizeof(Node) + extra;
        std::uintptr_t at;
        void* memory;
        if (size <= LargeAllocation && FromCurrentBlock(size, alignof(Node), at)) [[likely]] {
            memory = reinterpret_cast<void*>(at);
        } else {
            memory = Allocate(size, alignof(Node));
        }
        Node* const node = new (memory) Node(std::forward<Args>(args)...);
        Append(node);
        return node;
    }

    // A non-indexed draw. Draws recorded back to back with the same instance range may be
    // replayed as one multi-draw command (see Execute).
    void RecordDraw(u32 vertices, u32 instances, u32 first_vertex, u32 first_instance);
    // An indexed draw, replayed as it was recorded.
    void RecordDrawIndexed(u32 indices, u32 instances, u32 first_index, s32 vertex_offset,
                           u32 first_instance);

    bool Empty() const {
        return first == nullptr;
    }
    std::size_t NumCommands() const {
        return num_commands;
    }

    // Replays every command in recording order, destroying each after it ran, then rewinds. With
    // a `multi_draw_limit` above 1 a run of draws with one instance range and nothing between
    // them goes to the command buffer as vkCmdDrawMultiEXT commands of at most that many draws:
    // the same primitives in the same order (only the draw index, which no translated shader
    // reads, differs), for one driver command instead of one per draw. Returns how many draws
    // went out inside multi-draw commands.
    std::size_t Execute(vk::CommandBuffer cmdbuf, u32 multi_draw_limit = 0);

    // Forgets the list and frees the large buffers; regular blocks stay for the next recording.
    void Rewind();

    // Destroys every command without running it, then rewinds.
    void Reset();

    std::size_t NumBlocks() const {
        return blocks.size();
    }
    std::size_t NumLargeBlocks() const {
        return large_blocks.size();
    }
    std::size_t BlockIndex() const {
        return block_index;
    }
    std::size_t BlockOffset() const {
        return block_end == 0 ? 0 : cursor - (block_end - BlockSize);
    }
    // Whether `pointer` lies inside regular block `index`.
    bool InBlock(const void* pointer, std::size_t index) const;

private:
    // The lines a stream writes were last read by the thread that replays it, on another core;
    // asking for them with write intent a little ahead of the writer lets their transfer overlap
    // the work before the write, instead of the writer's stores queuing behind it.
    static constexpr std::size_t PrefetchDistance = 768;

    // A command node's memory. The common case, room left in the current block, is decided here
    // in line: every recorded command allocates its node this way.
    template <std::size_t Size, std::size_t Alignment>
    void* AllocateNode() {
        static_assert(Size <= LargeAllocation && (Alignment & (Alignment - 1)) == 0);
        std::uintptr_t at;
        if (FromCurrentBlock(Size, Alignment, at)) [[likely]] {
            return reinterpret_cast<void*>(at);
        }
        return Allocate(Size, Alignment);
    }
    // `size` bytes at `alignment` in the current block, placed at `at`, and the line ahead fetched
    // for the nodes that follow; false when there is no current block or it has no room left.
    bool FromCurrentBlock(std::size_t size, std::size_t alignment, std::uintptr_t& at) {
        at = (cursor + alignment - 1) & ~(alignment - 1);
        if (at + size > block_end) {
            return false;
        }
        cursor = at + size;
        if (cursor < prefetch_end) {
            Common::PrefetchForWrite(reinterpret_cast<const u8*>(cursor + PrefetchDistance));
        }
        return true;
    }
    // Makes regular block `index` the current one, from its start; a new one past the last.
    void EnterBlock(std::size_t index);
    // A copy that does not fit the current block.
    void* CopyPastBlock(const void* data, std::size_t bytes, std::size_t alignment);
    // A node of a draw, made from the caller's values as they came, in line when the current
    // block has room; EmplacePastBlock makes one that does not fit.
    template <typename Node, typename... Args>
    void Emplace(Args... args);
    template <typename Node, typename... Args>
    void EmplacePastBlock(Args... args);

    // The list is linked through the last node's `next`, or `first` while it is empty, so that
    // appending takes no branch.
    void Append(CommandBase* node) {
        *tail = node;
        tail = &node->next;
        ++num_commands;
    }

    std::vector<std::unique_ptr<u8[]>> blocks;
    std::vector<std::unique_ptr<u8[]>> large_blocks;
    std::size_t block_index = 0;
    // Addresses in the current block: the next free byte, the block's end, and the end of the
    // bytes whose line ahead still lies in the block; all zero before the first block, so that
    // the in-line allocation fails over to the general one.
    std::uintptr_t cursor = 0;
    std::uintptr_t block_end = 0;
    std::uintptr_t prefetch_end = 0;
    CommandBase* first = nullptr;
    CommandBase** tail = &first;
    std::size_t num_commands = 0;
};

} // namespace Vulkan
