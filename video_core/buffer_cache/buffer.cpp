/*
 * Creates and frees Vulkan buffers, and carves one mapped buffer into short-lived ranges as a
 * ring. A table row chosen by memory type decides whether a buffer gets memory from the allocator
 * or is created sparse without any, and that choice later decides how it is destroyed. The ring
 * works in two steps: a map or prepare call picks an aligned offset and remembers its size, then a
 * commit advances past it and records the scheduler tick. When the ring wraps, the finished pass's
 * records become the list to wait through before its space is written again.
 */
#include <cstring>
#include <numeric>
#include <string>

#include "common/assert.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_asc_family.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {

// How the allocator is asked for each kind of memory. The allocator offers
// three usages: device-only memory, host-visible memory written sequentially
// (device-local where such memory is mappable) and host-visible memory read
// back, cached where possible.
struct MemoryTypeInfo {
    std::string_view name;
    // When false, Create makes a sparse buffer with no memory behind it and does not read the
    // usage and mapped fields.
    bool allocated;
    Vulkan::MemoryUsage usage;
    bool mapped;
};

// Rows are indexed by the numeric value of MemoryType, so their order must follow the enum:
// HostCached is 2 and picks the third row.
constexpr MemoryTypeInfo MEMORY_TYPES[] = {
    {"DeviceLocal", true, Vulkan::MemoryUsage::DeviceLocal, false},
    {"HostUncached", true, Vulkan::MemoryUsage::Upload, true},
    {"HostCached", true, Vulkan::MemoryUsage::Download, true},
    {"Stream", true, Vulkan::MemoryUsage::Upload, true},
    {"Sparse", false, Vulkan::MemoryUsage::DeviceLocal, false},
};

// Returns null for a value past the table, which lets BufferTypeName answer "Invalid" while Create
// asserts.
const MemoryTypeInfo* InfoOf(MemoryType type) {
    const auto index = static_cast<size_t>(type);
    return index < std::size(MEMORY_TYPES) ? &MEMORY_TYPES[index] : nullptr;
}

} // namespace

std::string_view BufferTypeName(MemoryType type) {
    const MemoryTypeInfo* info = InfoOf(type);
    return info != nullptr ? info->name : "Invalid";
}

UniqueBuffer::UniqueBuffer(vk::Device device_, Vulkan::MemoryAllocator* allocator_)
    : device{device_}, allocator{allocator_} {
}

UniqueBuffer::~UniqueBuffer() {
    Destroy();
}

// The source keeps its device and allocator but gives up the handle, address and allocation, so
// its destructor finds nothing to free.
UniqueBuffer::UniqueBuffer(UniqueBuffer&& other) noexcept
    : device{other.device}, buffer{std::exchange(other.buffer, vk::Buffer{})},
      bda_addr{std::exchange(other.bda_addr, 0)}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, nullptr)} {
}

UniqueBuffer& UniqueBuffer::operator=(UniqueBuffer&& other) noexcept {
    if (this != &other) {
        // What this object already owns has to go before device and allocator are overwritten,
        // because Destroy works through those two.
        Destroy();
        device = other.device;
        allocator = other.allocator;
        buffer = std::exchange(other.buffer, vk::Buffer{});
        bda_addr = std::exchange(other.bda_addr, 0);
        allocation = std::exchange(other.allocation, nullptr);
    }
    return *this;
}

void UniqueBuffer::Create(vk::BufferCreateInfo& info, MemoryType type,
                          Vulkan::AllocationInfo* allocation_info) {
    const u32 families[2] = {kel::asc_family::graphics,
                             static_cast<u32>(kel::asc_family::readback_family)};
    // A readback family of -1 means there is none; the buffer then keeps the caller's sharing
    // mode, and the cast value of -1 never reaches Vulkan as a queue family index.
    if (kel::asc_family::readback_family != -1) {
        info.sharingMode = vk::SharingMode::eConcurrent;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    }
    const MemoryTypeInfo* type_info = InfoOf(type);
    ASSERT_MSG(type_info != nullptr, "Invalid memory type {}", static_cast<u32>(type));
    if (!type_info->allocated) {
        info.flags |=
            vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
        buffer = Vulkan::Check(device.createBuffer(info));
    } else {
        VkBuffer raw = VK_NULL_HANDLE;
        Vulkan::AllocationInfo local{};
        // Every allocation has memory of its own, so device-address buffers are
        // dedicated too.
        const VkResult result =
            Vulkan::CreateBuffer(allocator, static_cast<const VkBufferCreateInfo&>(info),
                                 {type_info->usage, type_info->mapped, true}, &raw, &allocation,
                                 allocation_info != nullptr ? allocation_info : &local);
        ASSERT_MSG(result == VK_SUCCESS, "Failed allocating buffer with error {}",
                   vk::to_string(static_cast<vk::Result>(result)));
        buffer = raw;
    }
    // This comes after both branches because Vulkan wants memory bound to a non-sparse buffer
    // before its address is queried, while a sparse one may be asked without any.
    if (info.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress) {
        bda_addr = device.getBufferAddress(vk::BufferDeviceAddressInfo{buffer});
        ASSERT_MSG(bda_addr != 0, "Failed to get buffer device address");
    }
}

// A non-null allocation means buffer and memory go back to the allocator together. Otherwise the
// handle is sparse or adopted and only the Vulkan object is destroyed. Clearing the fields makes a
// second call, such as the one from the destructor, do nothing.
void UniqueBuffer::Destroy() {
    if (allocation != nullptr) {
        Vulkan::DestroyBuffer(allocator, buffer, allocation);
    } else if (buffer) {
        device.destroyBuffer(buffer);
    }
    buffer = vk::Buffer{};
    allocation = nullptr;
    bda_addr = 0;
}

Buffer::Buffer(const Vulkan::Instance& instance, VAddr cpu_addr_, u64 size_bytes_, MemoryType type,
               std::string_view name)
    : cpu_addr{cpu_addr_}, size_bytes{size_bytes_}, mem_type{type}, buffer{
                                                                        instance.GetDevice(),
                                                                        instance.GetAllocator()} {
    vk::BufferCreateInfo info{};
    info.size = size_bytes;
    info.usage = BUFFER_USAGE;
    info.sharingMode = vk::SharingMode::eExclusive;
    Vulkan::AllocationInfo allocation_info{};
    buffer.Create(info, type, &allocation_info);
    try {
        if (name.empty()) {
            Vulkan::SetObjectName(instance.GetDevice(), buffer.Handle(), "Buffer {:#x}:{:#x}",
                                  cpu_addr, size_bytes);
        } else {
            Vulkan::SetObjectName(instance.GetDevice(), buffer.Handle(), name);
        }
        // Create leaves the allocation info unfilled for sparse buffers, so there is no memory
        // type to query; they stay unmapped and marked non-coherent.
        if (type != MemoryType::Sparse) {
            is_coherent = (Vulkan::GetMemoryTypeProperties(instance.GetAllocator(),
                                                           allocation_info.memory_type) &
                           VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
            if (allocation_info.mapped_data != nullptr) {
                // The view is cut to the requested size, even if the allocation behind it is
                // larger.
                mapped_data = {static_cast<u8*>(allocation_info.mapped_data), size_bytes};
            }
        }
    } catch (...) {
        buffer.Destroy();
        throw;
    }
}

// With a null allocator and no allocation, Destroy takes the plain destroyBuffer path, so memory
// bound to an adopted handle is not released here.
Buffer::Buffer(vk::Device device, VAddr cpu_addr_, u64 size_bytes_, MemoryType type)
    : cpu_addr{cpu_addr_}, size_bytes{size_bytes_}, mem_type{type}, buffer{device, nullptr} {
}

// The handle must have been created with device-address usage, since its address is queried at
// once.
void Buffer::Adopt(vk::Buffer handle, std::span<u8> mapped, bool coherent) {
    buffer.buffer = handle;
    buffer.bda_addr = buffer.device.getBufferAddress(vk::BufferDeviceAddressInfo{handle});
    ASSERT_MSG(buffer.bda_addr != 0, "Failed to get buffer device address");
    mapped_data = mapped;
    is_coherent = coherent;
}

vk::DeviceAddress Buffer::BufferDeviceAddress() const {
    ASSERT_MSG(buffer.bda_addr != 0, "Can't get BDA from a non BDA buffer");
    return buffer.bda_addr;
}

void Buffer::Flush(u64 offset, u64 size) const {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    Vulkan::FlushAllocation(buffer.allocator, buffer.allocation, offset, size);
}

void Buffer::Invalidate(u64 offset, u64 size) const {
    if (mapped_data.empty() || is_coherent) {
        return;
    }
    Vulkan::InvalidateAllocation(buffer.allocator, buffer.allocation, offset, size);
}

namespace {
constexpr size_t WATCHES_INITIAL_RESERVE = 256;
constexpr size_t WATCHES_RESERVE_CHUNK = 256;
} // namespace

StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           MemoryType type, u64 size_bytes_)
    : Buffer{instance, 0, size_bytes_, type}, scheduler{scheduler_},
      non_coherent_atom_size{instance.NonCoherentAtomSize()} {
    ReserveWatches(current_watches, WATCHES_INITIAL_RESERVE);
    ReserveWatches(previous_watches, WATCHES_INITIAL_RESERVE);
    // Before the first wrap there is no previous pass to wait for, so this opens the whole ring to
    // the in-line path of Map.
    NoteWaited();
    Vulkan::SetObjectName(instance.GetDevice(), Handle(), "StreamBuffer({}):{:#x}",
                          BufferTypeName(type), size_bytes_);
}

StreamBuffer::~StreamBuffer() = default;

void StreamBuffer::ReserveWatches(std::vector<Watch>& watches, size_t grow_size) {
    // The zero entries are only room: readers stay below the write cursor or the invalidation
    // mark, where entries have been overwritten.
    watches.resize(watches.size() + grow_size, Watch{0, 0});
}

// Retires watches of the previous pass in order until the space below bound is free. With watches
// {tick 5, bound 256} and {tick 6, bound 1024}, a bound of 300 needs both, since the first frees
// only 256 bytes. A refusal keeps the progress made so far, so a later call resumes at the same
// watch.
bool StreamBuffer::WalkPreviousPass(u64 bound, bool allow_wait) {
    while (wait_bound < bound && wait_cursor < *invalidation_mark) {
        const Watch& watch = previous_watches[wait_cursor];
        if (!scheduler.IsFree(watch.tick)) {
            if (!allow_wait) {
                return false;
            }
            scheduler.Wait(watch.tick);
        }
        ++wait_cursor;
        wait_bound = watch.upper_bound;
        NoteWaited();
    }
    return true;
}

bool StreamBuffer::Prepare(u64 size, u64 alignment, bool allow_wait) {
    // Flushes and invalidates of non-coherent memory must cover whole atoms. With an atom of 64, a
    // size of 100 becomes 128 and an alignment of 48 becomes 192, the least common multiple.
    if (NeedsAtomRounding()) {
        const u64 atom = non_coherent_atom_size;
        size = (size + atom - 1) / atom * atom;
        alignment = alignment == 0 ? atom : std::lcm(alignment, atom);
    }
    if (size > SizeBytes()) {
        return false;
    }
    // Device alignments are powers of two, rounded up to without a division (tested without
    // std::has_single_bit, which without the popcount instruction is a library call).
    if (alignment != 0 && (alignment & (alignment - 1)) == 0) {
        // Offset 100 with alignment 64 gives 163 with the low six bits cleared, which is 128. The
        // division below takes other alignments: 48 would give 147 / 48 * 48 = 144.
        offset = (offset + alignment - 1) & ~(alignment - 1);
    } else if (alignment != 0) {
        offset = (offset + alignment - 1) / alignment * alignment;
    }
    // In a ring of 1024 bytes, offset 960 plus 128 does not fit, so the pass restarts at 0. The
    // mark stores how many watches the finished pass made, because the swapped list may hold stale
    // entries beyond it. The wrap stands even if the walk below then refuses.
    if (offset + size > SizeBytes()) {
        invalidation_mark = current_watch_cursor;
        std::swap(current_watches, previous_watches);
        current_watch_cursor = 0;
        offset = 0;
        wait_cursor = 0;
        wait_bound = 0;
        NoteWaited();
    }
    if (invalidation_mark && !WalkPreviousPass(offset + size, allow_wait)) {
        return false;
    }
    mapped_size = size;
    return true;
}

std::pair<u8*, u64> StreamBuffer::MapPrepared(u64 size, u64 alignment, bool allow_wait) {
    if (!Prepare(size, alignment, allow_wait)) {
        return {nullptr, 0};
    }
    return {mapped_data.empty() ? nullptr : mapped_data.data() + offset, offset};
}

bool StreamBuffer::PrepareMap(u64 size, u64 alignment, bool allow_wait) {
    return Prepare(size, alignment, allow_wait);
}

// Must follow its own successful map: mapped_size is not cleared, so a second Commit would advance
// the offset again.
void StreamBuffer::Commit() {
    if (NeedsAtomRounding()) {
        if (mem_type == MemoryType::HostCached) {
            Invalidate(offset, mapped_size);
        } else {
            Flush(offset, mapped_size);
        }
    }
    AdvanceAndWatch();
}

void StreamBuffer::AdvanceAndWatch() {
    offset += mapped_size;
    last_tick = scheduler.CurrentTick();
    // Ranges committed in the same tick share one watch. Commits of 64 and then 32 bytes from
    // offset 0 in tick 7 leave the single entry {7, 96}, which keeps the list short and the waits
    // few.
    if (current_watch_cursor != 0 && current_watches[current_watch_cursor - 1].tick == last_tick) {
        current_watches[current_watch_cursor - 1].upper_bound = offset;
        return;
    }
    // Grows one entry early: with 256 entries, the list is extended when the cursor reaches 255.
    if (current_watch_cursor + 1 >= current_watches.size()) {
        ReserveWatches(current_watches, WATCHES_RESERVE_CHUNK);
    }
    current_watches[current_watch_cursor++] = Watch{last_tick, offset};
}

// Hands out an offset without any flush or invalidate. The range is watched with the tick current
// at this call, so work using it under a later tick is not covered.
std::optional<u64> StreamBuffer::Reserve(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return std::nullopt;
    }
    // Saved first, as AdvanceAndWatch moves offset to the end of the range.
    const u64 reserved = offset;
    AdvanceAndWatch();
    return reserved;
}

bool StreamBuffer::WaitPendingOperations(u64 requested_upper_bound, bool allow_wait) {
    if (!invalidation_mark || wait_bound >= requested_upper_bound) {
        return true;
    }
    return WalkPreviousPass(requested_upper_bound, allow_wait);
}

u64 StreamBuffer::CopyBytes(const void* data, u64 size, u64 alignment) {
    // Waiting is allowed, so a null pointer means the size, after atom rounding, exceeds the ring
    // or the ring has no host mapping. The default alignment of 0 skips the in-line path of Map
    // and leaves the offset unaligned unless atom rounding applies.
    const auto [pointer, at] = Map(size, alignment, true);
    ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", size);
    std::memcpy(pointer, data, size);
    Commit();
    return at;
}

} // namespace VideoCore
