/*
 * Backs the 40-bit guest address space with large Vulkan buffers, so that a guest address turns
 * into a buffer and an offset by one table lookup. ChooseArenaGeometry settles the kind of memory
 * and the page size, which ArenaTable then keeps for its lifetime. GetArena returns the arena of a
 * range, creating one or merging neighbours when the pages have no common arena, while PeekArena
 * only looks. Replaced arenas stay in the table's list until it is destroyed, so pointers handed
 * out earlier remain valid. A mutex guards the lookups and changes made by these two calls.
 */
#include <bit>
#include <cerrno>

#include <sys/mman.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/arena.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {

constexpr u64 GUEST_SPACE_SIZE = u64{1} << GUEST_ADDRESS_BITS;

// Largest byte count one arena buffer (and, unless sparse, its one allocation)
// may have on this device.
u64 MaxArenaBytes(const Vulkan::Instance& instance, ArenaBacking backing) {
    const auto props = instance.GetPhysicalDevice()
                           .getProperties2<vk::PhysicalDeviceProperties2,
                                           vk::PhysicalDeviceMaintenance3Properties,
                                           vk::PhysicalDeviceMaintenance4Properties>();
    u64 limit = props.get<vk::PhysicalDeviceMaintenance4Properties>().maxBufferSize;
    if (backing == ArenaBacking::DeviceMemory) {
        limit = std::min<u64>(
            limit, props.get<vk::PhysicalDeviceMaintenance3Properties>().maxMemoryAllocationSize);
    }
    return limit;
}

// Returns the lowest memory type index that is set in the allowed mask and has all wanted flags.
// Empty wanted flags accept the first allowed type.
u32 FirstType(const Vulkan::Instance& instance, u32 allowed, vk::MemoryPropertyFlags wanted) {
    const auto& types = instance.GetMemoryProperties();
    for (u32 i = 0; i < types.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) != 0 && (types.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    ASSERT_MSG(false, "No memory type for an arena (allowed types {:#x})", allowed);
    return 0;
}

} // namespace

const char* ArenaBackingName(ArenaBacking backing) {
    switch (backing) {
    case ArenaBacking::Sparse:
        return "sparse";
    case ArenaBacking::HostImport:
        return "host-import";
    case ArenaBacking::DeviceMemory:
        break;
    }
    return "device-memory";
}

bool DeviceOffers(const Vulkan::Instance& instance, ArenaBacking backing) {
    switch (backing) {
    case ArenaBacking::Sparse: {
        const vk::PhysicalDeviceFeatures features = instance.GetPhysicalDevice().getFeatures();
        // Residency is needed besides binding, since Vulkan otherwise requires a sparse buffer to
        // be fully bound before the device uses it.
        return features.sparseBinding && features.sparseResidencyBuffer;
    }
    case ArenaBacking::HostImport:
        return instance.HasExternalMemoryHost();
    case ArenaBacking::DeviceMemory:
        break;
    }
    return true;
}

ArenaGeometry ChooseArenaGeometry(const Vulkan::Instance& instance,
                                  std::optional<ArenaBacking> wanted) {
    // Device memory is the fallback because DeviceOffers accepts it on every device. An explicit
    // choice that the device lacks fails the assertion instead of falling back.
    ArenaBacking backing = ArenaBacking::DeviceMemory;
    if (wanted) {
        ASSERT_MSG(DeviceOffers(instance, *wanted), "The device has no arenas of kind {}",
                   static_cast<u32>(*wanted));
        backing = *wanted;
    } else if (DeviceOffers(instance, ArenaBacking::Sparse)) {
        backing = ArenaBacking::Sparse;
    } else if (DeviceOffers(instance, ArenaBacking::HostImport)) {
        backing = ArenaBacking::HostImport;
    }
    if (backing == ArenaBacking::Sparse) {
        // All sparse buffers share the device's sparse address space, which must hold a
        // number of arenas: where it is small (Mesa's software device reserves 2 GiB) the
        // pages shrink, and arenas then stay within two pages as the other kinds do.
        const u64 space =
            instance.GetPhysicalDevice().getProperties().limits.sparseAddressSpaceSize;
        ASSERT_MSG(space >= SPARSE_ARENA_SPACE_SHARE * 2 * 65536,
                   "Sparse address space too small for arenas ({:#x})", space);
        // Bit width minus one rounds log2 down. A 2 GiB space gives 2^31 / 16 = 2^27, so 128 MiB
        // pages; from 64 GiB upward the cap of 32 applies, giving 4 GiB pages.
        const u32 shift = std::min<u32>(
            std::bit_width(space / SPARSE_ARENA_SPACE_SHARE) - 1, SPARSE_ARENA_PAGE_SHIFT);
        return {ArenaBacking::Sparse, shift};
    }
    const u64 limit = MaxArenaBytes(instance, backing);
    ASSERT_MSG(limit >= 2 * 4096, "Device buffers too small for arenas ({:#x})", limit);
    // Halving the limit first leaves room for a two-page arena. A limit of 4 GiB gives shift 31,
    // but one byte less gives 2^31 - 1 after halving, so shift 30 and 1 GiB pages.
    const u32 shift = std::min<u32>(std::bit_width(limit / 2) - 1, SPARSE_ARENA_PAGE_SHIFT);
    return {backing, shift};
}

namespace {

MemoryType ArenaMemoryType(ArenaBacking backing) {
    switch (backing) {
    case ArenaBacking::Sparse:
        return MemoryType::Sparse;
    case ArenaBacking::HostImport:
        return MemoryType::HostCached;
    case ArenaBacking::DeviceMemory:
        break;
    }
    return MemoryType::DeviceLocal;
}

} // namespace

Arena::Arena(const Vulkan::Instance& instance, ArenaBacking backing_, VAddr base_, u64 size_,
             int host_file)
    : Buffer{instance.GetDevice(), base_, size_, ArenaMemoryType(backing_)}, backing{backing_} {
    const vk::Device device = instance.GetDevice();
    // A sparse arena gets no memory here: memory and host_view stay null, so Release has only the
    // buffer to destroy.
    if (backing == ArenaBacking::Sparse) {
        buffer = UniqueBuffer{device, instance.GetAllocator()};
        vk::BufferCreateInfo info{{}, size_, BUFFER_USAGE, vk::SharingMode::eExclusive};
        buffer.Create(info, MemoryType::Sparse, nullptr);
        Vulkan::SetObjectName(device, Handle(), "Buffer {:#x}:{:#x}", base_, size_);
        return;
    }
    const bool import = backing == ArenaBacking::HostImport;
    const vk::ExternalMemoryBufferCreateInfo external{
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT};
    vk::BufferCreateInfo info{{}, size_, BUFFER_USAGE, vk::SharingMode::eExclusive};
    // Vulkan requires a buffer to name the external handle type at creation if imported memory
    // will be bound to it.
    if (import) {
        info.pNext = &external;
    }
    const vk::Buffer handle = Vulkan::Check(device.createBuffer(info));
    // A constructor that throws does not run ~Arena, so the handler has to give back the buffer,
    // the memory and the mapping itself.
    try {
        const vk::MemoryRequirements req = device.getBufferMemoryRequirements(handle);
        vk::MemoryAllocateFlagsInfo flags{vk::MemoryAllocateFlagBits::eDeviceAddress};
        vk::MemoryAllocateInfo alloc{req.size, 0, &flags};
        vk::ImportMemoryHostPointerInfoEXT host_info{
            vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT};
        u32 allowed = req.memoryTypeBits;
        vk::MemoryPropertyFlags wanted = vk::MemoryPropertyFlagBits::eDeviceLocal;
        if (import) {
            // The file offset is the guest address: every arena over a guest
            // page maps the same file bytes, and untouched pages cost nothing.
            host_size = req.size;
            // The mapping spans req.size, which may exceed size_, because the allocation imports
            // that many bytes. MAP_SHARED is what lets overlapping arenas see each other's writes;
            // a private mapping would split them on the first write.
            host_view = mmap(nullptr, host_size, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_NORESERVE, host_file, static_cast<off_t>(base_));
            ASSERT_MSG(host_view != MAP_FAILED, "Arena reservation of {:#x} bytes failed: {}",
                       host_size, errno);
            host_info.pHostPointer = host_view;
            flags.pNext = &host_info;
            // The type must suit both the buffer and this host pointer, hence the intersection of
            // the two masks.
            allowed &= Vulkan::Check(device.getMemoryHostPointerPropertiesEXT(
                                         vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT,
                                         host_view))
                           .memoryTypeBits;
            wanted = {};
        }
        alloc.memoryTypeIndex = FirstType(instance, allowed, wanted);
        memory = Vulkan::Check(device.allocateMemory(alloc));
        Vulkan::Check(device.bindBufferMemory(handle, memory, 0));
        Vulkan::SetObjectName(device, handle, "Buffer {:#x}:{:#x}", base_, size_);
        const bool coherent =
            (instance.GetMemoryProperties().memoryTypes[alloc.memoryTypeIndex].propertyFlags &
             vk::MemoryPropertyFlagBits::eHostCoherent) != vk::MemoryPropertyFlags{};
        Adopt(handle, {}, import && coherent);
    } catch (...) {
        // Once Adopt has run, Handle() equals handle and Release destroys the buffer. Before that
        // nobody else owns it, so it is destroyed here; doing both would destroy it twice.
        if (Handle() != handle) {
            device.destroyBuffer(handle);
        }
        Release();
        throw;
    }
}

Arena::~Arena() {
    Release();
}

void Arena::Release() {
    // The buffer goes before the memory bound to it.
    buffer.Destroy();
    if (memory) {
        buffer.device.freeMemory(memory);
        memory = vk::DeviceMemory{};
    }
    // Unmapping comes last, as imported host memory must outlive the device memory object made
    // from it.
    if (host_view != nullptr) {
        munmap(host_view, host_size);
        host_view = nullptr;
    }
}

// The table holds one pointer per arena page: 2^(40 - 32) = 256 entries at full-size pages, 8192
// at a shift of 27. A null entry means that no arena covers the page yet.
ArenaTable::ArenaTable(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                       ArenaGeometry geometry_, CreatedFunc created_)
    : instance{instance_}, scheduler{scheduler_}, geometry{geometry_}, created{std::move(created_)},
      address_space(GUEST_SPACE_SIZE >> geometry_.page_shift, nullptr) {
    if (geometry.backing == ArenaBacking::HostImport) {
        host_file = memfd_create("kel-arena", MFD_CLOEXEC);
        ASSERT_MSG(host_file >= 0, "Arena memory file not created: {}", errno);
        // The file spans the whole guest space so that any guest address is a valid file offset.
        // It is sized without being filled, and takes memory only for pages that are touched.
        ASSERT_MSG(ftruncate(host_file, static_cast<off_t>(GUEST_SPACE_SIZE)) == 0,
                   "Arena memory file not sized: {}", errno);
    }
}

// The GPU must be done with the arenas by now, since Release frees their device memory at once.
ArenaTable::~ArenaTable() {
    arenas.clear();
    if (host_file >= 0) {
        close(host_file);
    }
}

// The caller must hold the mutex, and must enter the new arena into address_space itself. The
// created callback runs under that lock, so calling GetArena or PeekArena from it would deadlock.
const Arena* ArenaTable::Create(u64 first_page, u64 page_count) {
    const VAddr base = first_page << geometry.page_shift;
    arenas.push_back(std::make_unique<Arena>(instance, geometry.backing, base,
                                             page_count << geometry.page_shift, host_file));
    if (created) {
        created(arenas.back().get());
    }
    return arenas.back().get();
}

const Arena* ArenaTable::GetArena(VAddr first, VAddr last) {
    const u64 first_page = first >> geometry.page_shift;
    const u64 last_page = last >> geometry.page_shift;
    ASSERT_MSG(last >= first && last < GUEST_SPACE_SIZE &&
                   (last_page == first_page || last_page == first_page + 1),
               "Buffer request cannot span more than two VA arena pages");
    std::scoped_lock lock{mutex};
    const Arena* low = address_space[first_page];
    const Arena* high = address_space[last_page];
    if (low != nullptr && low == high) {
        return low;
    }
    // Widens the request to the whole of both neighbours. With an arena on pages 2 and 3 and a
    // request for pages 3 and 4, where 4 is empty, low_first is 2 and high_end is 5: three pages,
    // which only a growing geometry may merge.
    u64 low_first = low != nullptr ? low->Base() >> geometry.page_shift : first_page;
    u64 high_end =
        high != nullptr ? (high->Base() + high->Size()) >> geometry.page_shift : last_page + 1;
    if (low != nullptr || high != nullptr) {
        LOG_WARNING(Render, "Migrating arena");
    }
    // Only sparse buffers of full-size pages may grow past two pages: the page size of the
    // other geometries is chosen so that two pages are the largest buffer. Where merging the
    // neighbours would pass that, the requested pages get an arena of their own (one per page
    // pair, reused) and the neighbours keep their other pages.
    const Arena* arena = nullptr;
    const bool grows = geometry.backing == ArenaBacking::Sparse &&
                       geometry.page_shift == SPARSE_ARENA_PAGE_SHIFT;
    if (!grows && high_end - low_first > 2) {
        low_first = first_page;
        high_end = last_page + 1;
        const VAddr base = first_page << geometry.page_shift;
        const u64 size = (high_end - low_first) << geometry.page_shift;
        // A pair arena can lose a page to a later, overlapping pair and be asked for again.
        // Finding it by base and size avoids a second buffer for the same pages.
        for (const auto& candidate : arenas) {
            if (candidate->Base() == base && candidate->Size() == size) {
                arena = candidate.get();
            }
        }
    }
    if (arena == nullptr) {
        arena = Create(low_first, high_end - low_first);
    }
    if (geometry.backing == ArenaBacking::DeviceMemory && (low != nullptr || high != nullptr)) {
        // Arenas of their own memory carry their bytes over; sparse arenas get the
        // same blocks bound and host-import arenas map the same file bytes.
        scheduler.EndRendering();
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        // Makes earlier writes visible to the copies. Rendering was ended first because Vulkan
        // does not allow buffer copies inside a render pass.
        const vk::MemoryBarrier2 before{vk::PipelineStageFlagBits2::eAllCommands,
                                        vk::AccessFlagBits2::eMemoryWrite,
                                        vk::PipelineStageFlagBits2::eCopy,
                                        vk::AccessFlagBits2::eTransferRead};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, before});
        for (const Arena* old : {low, high}) {
            // Clips each neighbour to the part it shares with the new arena. If the old one covers
            // pages 2 and 3 and the new one 3 and 4, one page is copied, from offset one page in
            // the source to offset 0. A reused pair needs this too, as its copy of a page it had
            // lost is stale; when it is itself a neighbour, its own bytes are already in place.
            const VAddr start = old != nullptr ? std::max(old->Base(), arena->Base()) : 0;
            const VAddr end = old != nullptr ? std::min(old->Base() + old->Size(),
                                                        arena->Base() + arena->Size())
                                             : 0;
            if (old != nullptr && old != arena && start < end) {
                cmdbuf.copyBuffer(old->Handle(), arena->Handle(),
                                  vk::BufferCopy{start - old->Base(), arena->Offset(start),
                                                 end - start});
            }
        }
        const vk::MemoryBarrier2 after{
            vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, after});
    }
    // Without growth only the requested pages move over; a neighbour's other page keeps pointing
    // to the old arena.
    for (u64 page = low_first; page < high_end; ++page) {
        address_space[page] = arena;
    }
    // Rises whenever pages are repointed, but not on the early return above, so a changed value
    // tells holders of arena pointers to look them up again.
    ++binding_generation;
    return arena;
}

std::pair<const Arena*, u64> ArenaTable::PeekArena(VAddr address, u64 size) const {
    // The third test catches a sum that wraps past 64 bits. A range may end exactly at the top of
    // the guest space.
    if (size == 0 || address == 0 || address + size < address ||
        address + size > GUEST_SPACE_SIZE) {
        return {nullptr, 0};
    }
    std::scoped_lock lock{mutex};
    const Arena* arena = address_space[address >> geometry.page_shift];
    // Looks up the last byte, not the end, so a range that stops at a page boundary does not
    // depend on the next page. Checking both ends is enough, because an arena covers one unbroken
    // run of pages.
    if (arena == nullptr || arena != address_space[(address + size - 1) >> geometry.page_shift]) {
        return {nullptr, 0};
    }
    return {arena, arena->Offset(address)};
}

} // namespace VideoCore
