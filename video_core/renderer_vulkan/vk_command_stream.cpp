#include <cstring>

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

// The lines a stream writes were last read by the thread that replays it, on another core; asking
// for them with write intent a little ahead of the writer lets their transfer overlap the work
// before the write, instead of the writer's stores queuing behind it.
constexpr std::size_t PrefetchDistance = 768;

void PrefetchForWrite(const u8* at) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*at));
#else
    __builtin_prefetch(at, 1);
#endif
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
    if (block_index == blocks.size()) {
        blocks.emplace_back(NewBuffer(BlockSize));
    }
    while (true) {
        const std::size_t candidate = AlignUp(block_offset, alignment);
        if (candidate + size <= BlockSize) {
            block_offset = candidate + size;
            u8* const block = blocks[block_index].get();
            if (block_offset + PrefetchDistance < BlockSize) {
                PrefetchForWrite(block + block_offset + PrefetchDistance);
            }
            return block + candidate;
        }
        // The rest of this block stays unused until the stream is rewound.
        ++block_index;
        block_offset = 0;
        if (block_index == blocks.size()) {
            blocks.emplace_back(NewBuffer(BlockSize));
        }
    }
}

void CommandStream::Execute(vk::CommandBuffer cmdbuf) {
    CommandBase* node = first;
    while (node != nullptr) {
        CommandBase* const next = node->next;
        node->Execute(cmdbuf);
        node->~CommandBase();
        node = next;
    }
    Rewind();
}

void CommandStream::Rewind() {
    block_index = 0;
    block_offset = 0;
    first = nullptr;
    last = nullptr;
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
