#pragma once

// Each thread keeps a few free ranges of every small size it uses, carved from the shared blocks,
// so that creating and destroying small resources takes no lock in the common case. A thread's
// ranges go back to the blocks when it ends.

#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {

// CreateMemoryAllocator with the thread caches on or off; off, every allocation goes through the
// shared block lists.
VkResult CreateMemoryAllocator(const MemoryAllocatorCreateInfo& info, bool thread_caches,
                               MemoryAllocator** allocator);

// Of the resource allocations made since the allocator was created, those served from a thread's
// own cache.
u64 GetThreadCachedAllocations(const MemoryAllocator* allocator);

} // namespace Vulkan
