// The stage binding memo: a graphics stage bound again with the same descriptors, while none of
// the counters that could make its outcome wrong has moved, takes its descriptors, writes and
// bound lists from the memo instead of the buffer and texture caches.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <sys/mman.h>

#include "common/assert.h"
#include "common/perf_tuning.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stage_replay.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stamp.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using namespace StageReplay;

// Keeps a hashed table of finished stage bindings, each stored with the stamp of counters it was
// made under, so that a later bind can be rebuilt from it. To fill an entry, OpenStageMemoCapture
// notes how long the shared descriptor lists are, the stage is bound the ordinary way, and
// RememberStageMemo stores whatever the lists gained. To use one, ReplayStageBuffers appends the
// remembered buffer descriptors to the same lists, copying per-draw data afresh and resolving
// buffers whose descriptors moved. The capture must be opened before the stage appends anything,
// because everything stored is a difference from that point.
constexpr u64 FnvPrime = 0x100000001B3ull;
constexpr u64 GoldenRatio = 0x9E3779B97F4A7C15ull;

// The order here is a contract: CountStampMiss counts misses by these positions, ReportStageMemo
// prints each position under a fixed label, and BindEpochField names one of them. A field added or
// moved has to change in all of these places.
std::array<u64, Rasterizer::NumStampFields> StampFields(const Rasterizer::StageMemoStamp& s) {
    return {s.upload_epoch, s.host_write_gen, s.mapping_gen, s.arena_gen, s.gpu_write_seq,
            s.cpu_dirty_seq, s.hazard_seq, s.bind_epoch, s.tex_gen, s.sampler_gen};
}

// The position of bind_epoch in StampFields, counted from zero: upload_epoch is 0, hazard_seq is
// 6, bind_epoch is 7.
constexpr u32 BindEpochField = 7;

} // namespace

// Returns a reference to the live counters, not a snapshot, so the values go on changing as stages
// are bound. CountFrameHits runs before the reference is handed out.
const StageMemoStats& Rasterizer::GetStageMemoStats() const {
    impl->CountFrameHits();
    return impl->stage_memo_stats;
}

// Tells whether a stage's shape can be remembered at all; it looks at the resource lists only, not
// at any descriptor. A stage with no resources passes.
bool Rasterizer::Impl::StageMemoStageEligible(const Shader::Info& info) const {
    // An entry holds its descriptors in arrays of fixed size, and StageMemoKey hashes no more
    // images and samplers than these limits.
    if (info.buffers.size() > StageMemo::MaxBuffers || info.images.size() > StageMemo::MaxImages ||
        info.samplers.size() > StageMemo::MaxSamplers) {
        return false;
    }
    for (const Shader::BufferResource& buffer : info.buffers) {
        // A written buffer has effects beyond its descriptor, and a replay puts bound buffers back
        // as read-only. Of the special buffer types, only the flattened user data and the clip
        // planes have a way to be copied again in ReplayStageBuffers.
        if (buffer.is_written || (buffer.buffer_type != Shader::BufferType::Guest &&
                                  buffer.buffer_type != Shader::BufferType::Flatbuf &&
                                  buffer.buffer_type != Shader::BufferType::ClipPlanes)) {
            return false;
        }
    }
    return std::none_of(info.images.begin(), info.images.end(),
                        [](const Shader::ImageResource& image) {
                            return image.is_written || image.is_atomic;
                        });
}

namespace {

// The hash that places a stage's entry among its slot's: the stage, its first bindings and the
// bytes of its image and sampler descriptors, `image(i)` and `sampler(i)`.
template <typename ImageAt, typename SamplerAt>
[[gnu::always_inline]] inline u64 StageMemoKey(const Shader::Info& info,
                                               const Shader::Backend::Bindings& bindings,
                                               ImageAt&& image, SamplerAt&& sampler) {
    // The binding numbers are shifted above the bits that a user-space pointer normally occupies,
    // so the same stage starting at other bindings gets another key. The key only chooses a place:
    // two stages may share one, so an entry found by it still has to be compared with what is
    // being bound.
    u64 key = (u64{bindings.unified} << 48) ^ (u64{bindings.buffer} << 56) ^
              reinterpret_cast<u64>(&info);
    const size_t num_images = std::min<size_t>(info.images.size(), StageMemo::MaxImages);
    for (size_t i = 0; i < num_images; ++i) {
        const AmdGpu::Image sharp = image(i);
        // The descriptor is copied out as four 64-bit words, since reading it through a u64
        // pointer would break the aliasing rules.
        std::array<u64, 4> q;
        std::memcpy(q.data(), &sharp, sizeof(q));
        // A multiplication carries changes only towards the higher bits. Folding the upper half
        // back down with h >> 32 between the steps lets a difference high in one word also reach
        // the low bits of the result.
        u64 h = (key ^ q[0]) * FnvPrime;
        h = (h ^ q[1] ^ (h >> 32)) * FnvPrime;
        h = (h ^ q[2] ^ (h >> 32)) * FnvPrime;
        key = (q[3] ^ h ^ (h >> 32)) * FnvPrime;
        key ^= key >> 32;
    }
    // Samplers continue from the key the images left, so order matters: the same descriptors in
    // other positions generally give another key.
    const size_t num_samplers = std::min<size_t>(info.samplers.size(), StageMemo::MaxSamplers);
    for (size_t i = 0; i < num_samplers; ++i) {
        const AmdGpu::Sampler sharp = sampler(i);
        std::array<u64, 2> q;
        std::memcpy(q.data(), &sharp, sizeof(q));
        const u64 v = (key ^ q[0]) * FnvPrime;
        key = (q[1] ^ v ^ (v >> 32)) * FnvPrime;
        key ^= key >> 32;
    }
    return key;
}

} // namespace

// The pointer argument is ignored because it is the aligned start of the table, which may lie
// inside the mapping; munmap needs the address and length that mmap was given. No destructors are
// run, and the entries need none, being trivially copyable.
void Rasterizer::Impl::FreeMemo::operator()(StageMemo*) const {
    munmap(block, length);
}

// Finds the entry for a key within a slot's own run of StageMemoEntries entries, creating the
// whole table on the first call. The entry may be invalid or belong to another stage. References
// stay good while the table lives, as it is never resized.
StageMemo& Rasterizer::Impl::StageMemoAt(u32 slot, u64 key) {
    if (!stage_memo_table) {
        // All-zero bytes are a table of invalid entries, as a fresh anonymous mapping holds.
        static_assert(std::is_aggregate_v<StageMemo> && std::is_trivially_copyable_v<StageMemo>);
        constexpr size_t HugePage = size_t{2} << 20;
        constexpr size_t Bytes = size_t{StageMemoSlots} * StageMemoEntries * sizeof(StageMemo);
        // One huge page more than the table needs, so that the table still fits after its start is
        // rounded up to a huge page boundary.
        const size_t length = Bytes + HugePage;
        void* const block =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_MSG(block != MAP_FAILED, "stage memo table allocation failed");
        // Rounds up to the next 2 MiB boundary. A block at 0x7f0000201000 gives 0x7f0000400000,
        // skipping 0x1ff000 bytes, which is less than the extra page reserved.
        const uintptr_t first =
            (reinterpret_cast<uintptr_t>(block) + HugePage - 1) & ~(HugePage - 1);
        // Only advice: every draw reads an entry or two at places the hash scatters, each a page
        // of its own otherwise.
        madvise(reinterpret_cast<void*>(first), Bytes, MADV_HUGEPAGE);
        stage_memo_table = std::unique_ptr<StageMemo[], FreeMemo>(
            reinterpret_cast<StageMemo*>(first), FreeMemo{block, length});
    }
    // Multiplicative hashing: the top StageMemoBits bits of the product are the best mixed, so
    // they become the index. With 10 bits, for instance, the shift would be 54 and the index would
    // run from 0 to 1023.
    const u64 index = (key * GoldenRatio) >> (64 - StageMemoBits);
    return stage_memo_table[slot * StageMemoEntries + index];
}

StageMemo& Rasterizer::Impl::StageMemoEntry(u32 slot, const Shader::Info& info,
                                            const Shader::Backend::Bindings& bindings) {
    // The sharps of a stage's images and samplers go into its place and may differ from the last
    // lookup's; a stage without any is placed by itself and its bindings alone.
    const bool placed_by_stage = info.images.empty() && info.samplers.empty();
    // The last place found for this slot, which saves hashing when the same stage returns with the
    // same bindings. Both binding numbers are compared because both go into the key.
    StageMemoPlace& place = stage_memo_places[slot];
    if (placed_by_stage && place.entry != nullptr && place.stage == &info &&
        place.bindings.unified == bindings.unified && place.bindings.buffer == bindings.buffer) {
        return *place.entry;
    }
    StageMemo& entry = StageMemoAt(
        slot, StageMemoKey(
                  info, bindings, [&](size_t i) { return info.images[i].GetSharp(info); },
                  [&](size_t i) { return info.samplers[i].GetSharp(info); }));
    // A stage with images or samplers is not kept here: its next descriptors may hash elsewhere,
    // and the shortcut above would then return the wrong entry.
    if (placed_by_stage) {
        place = {&info, bindings, &entry};
    }
    return entry;
}

StageMemo& Rasterizer::Impl::HeldStageMemoEntry(u32 slot, const Shader::Info& info,
                                                const Shader::Backend::Bindings& bindings,
                                                const HeldSharps& held) {
    // Has to produce the same key as StageMemoEntry for equal descriptors, or an entry stored
    // through one would not be found through the other. It differs only in taking the descriptors
    // from `held` instead of reading them through the stage.
    return StageMemoAt(
        slot, StageMemoKey(
                  info, bindings,
                  [&](size_t i) {
                      // Bit i of images_moved says that image i has a newer descriptor in
                      // moved_images. With images_moved at 0b100, image 2 comes from there and the
                      // others from images.
                      return (held.images_moved >> i) & 1 ? held.moved_images[i] : held.images[i];
                  },
                  [&](size_t i) { return held.samplers[i]; }));
}

void Rasterizer::Impl::TakeMemoStamp() {
    // A stamp that moved is read again rather than kept from the comparison, which would hold
    // all ten values through it; the later reading is as good a stamp of the frame.
    if (!(StageMemoStampOf(*this, owner.bind_epoch) == memo_stamp)) {
        // The serial advances only with a changed stamp, so equal serials mean equal stamps and
        // can stand in for comparing ten fields. The reverse does not hold: a stamp that returned
        // to earlier values would have a new serial.
        memo_stamp = StageMemoStampOf(*this, owner.bind_epoch);
        ++memo_stamp_serial;
    }
    memo_stamp_current = true;
    const AmdGpu::Regs& regs = Regs();
    // These two registers are not among the stamp's fields, so they are read on every call, even
    // when the stamp has not moved.
    memo_bc_base = regs.ta_bc_base.Address();
    memo_clip_enable = regs.clipper_control.user_clip_plane_enable;
}

// Records which counters made an entry stale by comparing its stamp with memo_stamp, which must
// therefore have been taken already. One miss can count under several fields, so the per-field
// totals may add up to more than the number of misses.
void Rasterizer::Impl::CountStampMiss(u32 slot, const Rasterizer::StageMemoStamp& then_stamp) {
    StageMemoStats& stats = stage_memo_stats;
    ++stats.stamp;
    ++stats.slot_stamp[slot];
    const auto now = StampFields(memo_stamp);
    const auto then = StampFields(then_stamp);
    u32 differing = 0;
    for (u32 i = 0; i < Rasterizer::NumStampFields; ++i) {
        if (now[i] != then[i]) {
            ++stats.stamp_fields[i];
            ++differing;
        }
    }
    // Singles out misses for which the bind epoch alone is to blame. If hazard_seq had moved as
    // well, differing would be 2 and the miss would not count here.
    if (differing == 1 && now[BindEpochField] != then[BindEpochField]) {
        ++stats.stamp_only_bind_epoch;
    }
}

// Appends exactly one descriptor for each of the entry's buffers, in resource order, so that the
// indexes held in the entry's writes still point at the right ones. Bit i of `changed` marks a
// buffer whose descriptor moved; its new one is read from moved_sharps[i]. With `changed` at zero,
// the bound buffer list is left untouched here.
void Rasterizer::Impl::ReplayStageBuffers(const Shader::Info& info, const StageMemo& entry,
                                          u32 first_slot, u32 changed,
                                          const AmdGpu::Buffer* moved_sharps) {
    StageMemoStats& stats = stage_memo_stats;
    const AmdGpu::Regs& regs = Regs();
    const u64 alignment = instance.StorageMinAlignment();
    VideoCore::StreamBuffer& stream = buffer_cache->Stream();
    // A copy may have to wait for the ring; only a wait that submits moves anything the stamp
    // covers, and every submission advances the tick.
    const u64 tick_before = scheduler.CurrentTick();
    for (u32 i = 0; i < entry.num_buffers; ++i) {
        const u32 push_slot = first_slot + i;
        // Flattened user data is copied into the stream ring on every replay, since neither its
        // contents nor its old place in the ring can be taken from the entry.
        if (entry.flatbuf[i] == KindFlat) {
            const auto flat = info.FlatUserData();
            // Vulkan does not accept a descriptor range of zero bytes, so empty user data is bound
            // as a single zero word: 0 bytes become 4, while 48 stay 48.
            const u64 bytes = std::max<u64>(flat.size_bytes(), 4);
            const u32 zero = 0;
            const u64 offset = flat.empty() ? stream.Copy(&zero, bytes, alignment)
                                            : stream.Copy(flat.data(), bytes, alignment);
            buffer_infos.push_back({stream.Handle(), offset, bytes});
        } else if (entry.flatbuf[i] == KindClip) {
            // Clip planes are copied from the current registers, so a replay sees this draw's
            // planes and not those of the draw that was remembered.
            constexpr u64 PlaneBytes = sizeof(regs.clip_user_data);
            const u64 offset = stream.Copy(regs.clip_user_data.data(), PlaneBytes, alignment);
            buffer_infos.push_back({stream.Handle(), offset, PlaneBytes});
        } else if (changed & (1u << i)) {
            ++stats.resolved_buffers;
            const MovedBuffer moved =
                ResolveMovedBuffer(moved_sharps[i], info.buffers[i].is_formatted);
            buffer_infos.push_back(moved.info);
            // A resolved descriptor may hold no buffer. Its offset slot is then cleared, so that
            // an offset from an earlier stage or draw does not remain there.
            if (moved.info.buffer) {
                push_data.AddOffset(push_slot, moved.push_offset);
            } else {
                push_data.buf_offsets[push_slot] = 0;
            }
            if (moved.bound.buffer != nullptr) {
                bound_buffers.push_back(moved.bound);
            }
            // Skips the shared steps below, which would overwrite the new push offset with the
            // remembered one and add the old bound buffer beside the new.
            continue;
        } else {
            buffer_infos.push_back(entry.buffer_infos[i]);
        }
        push_data.buf_offsets[push_slot] = entry.push_offsets[i];
        // Only while some buffer is looked up again do the remembered bound buffers go in one
        // by one, each in its resource's place (which `changed` guarantees there is).
        if (changed != 0 && entry.bound_index[i] != StageMemo::NoBound) {
            // The false marks the buffer as not written, which holds because RememberStageMemo
            // refuses any stage with a written bound buffer.
            const StageMemo::Bound& bound = entry.bound_buffers[entry.bound_index[i]];
            bound_buffers.push_back({bound.buffer, bound.offset, bound.size, false, bound.address});
        }
    }
    // A moved tick means that one of the copies or lookups above submitted work, so the stamp
    // taken earlier may no longer describe the present state.
    if (scheduler.CurrentTick() != tick_before) {
        memo_stamp_current = false;
    }
}

// Marks the starting point of a stage's ordinary binding. Between this call and RememberStageMemo
// the lists may only grow: clearing one would make the differences computed there meaningless.
void Rasterizer::Impl::OpenStageMemoCapture(StageMemoCapture& capture,
                                            const Shader::Backend::Bindings& bindings) {
    capture.active = true;
    // Taken before the stage is bound, so that a counter moved by the binding itself shows up as a
    // difference when the store is attempted.
    TakeMemoStamp();
    capture.stamp = memo_stamp;
    capture.stamp_serial = memo_stamp_serial;
    capture.tick = scheduler.CurrentTick();
    // Saved because the flag is cleared at the end of this method, and a barrier asked for by
    // earlier work must not be forgotten.
    capture.barrier_before = needs_barrier;
    capture.binding_in = bindings;
    capture.num_buffer_infos = static_cast<u32>(buffer_infos.size());
    capture.num_image_infos = static_cast<u32>(image_infos.size());
    capture.write_index = set_write_index;
    capture.num_bound_buffers = static_cast<u32>(bound_buffers.size());
    capture.num_bound_images = static_cast<u32>(bound_images.size());
    // From here on the flag says whether this stage alone needed a barrier.
    needs_barrier = false;
}

// Turns what the stage added since the capture was opened into an entry. Each refusal returns
// early and is counted; fields already filled in by then do no harm, because `valid` is set only
// at the very end.
void Rasterizer::Impl::RememberStageMemo(u32 slot, const Shader::Info& info,
                                         const Pipeline* pipeline,
                                         const StageMemoCapture& capture,
                                         const Shader::Backend::Bindings& bindings) {
    StageMemoStats& stats = stage_memo_stats;
    // Uses the bindings from before the stage, since a later lookup happens at that point.
    // `bindings` has already moved past the stage and is stored as binding_out.
    StageMemo& entry = StageMemoEntry(slot, info, capture.binding_in);
    // A refused store must not leave the outcome of another stage behind.
    entry.valid = false;
    // If any counter moved while the stage was being bound, the outcome may mix old and new state,
    // and no single stamp would describe it.
    if (!(owner.CaptureStageMemoStamp() == capture.stamp)) {
        ++stats.reject_stamp;
        return;
    }
    // The flag was cleared when the capture opened, so it is set here only on this stage's
    // account. An entry has no field for a barrier, so a replay could not ask for it again.
    if (needs_barrier) {
        ++stats.reject_barrier;
        return;
    }
    // The stage's own share of each list is its growth: a list of 5 descriptors at the capture and
    // 8 now gives 3, starting at index 5.
    const u32 num_buffers = static_cast<u32>(buffer_infos.size()) - capture.num_buffer_infos;
    const u32 num_image_infos = static_cast<u32>(image_infos.size()) - capture.num_image_infos;
    const u32 num_writes = set_write_index - capture.write_index;
    const u32 num_bound_buffers =
        static_cast<u32>(bound_buffers.size()) - capture.num_bound_buffers;
    const u32 num_bound_images = static_cast<u32>(bound_images.size()) - capture.num_bound_images;
    // A replay restores the stage's push-data offset slots; buffers numbered past them have none.
    if (num_buffers != info.buffers.size() ||
        capture.binding_in.buffer + num_buffers > Shader::PushData::MaxBuffers ||
        num_image_infos > StageMemo::MaxImageInfos ||
        num_writes > StageMemo::MaxWrites || num_bound_buffers > StageMemo::MaxBuffers ||
        num_bound_images > StageMemo::MaxImageInfos) {
        ++stats.reject_capacity;
        return;
    }
    const AmdGpu::Regs& regs = Regs();
    entry.ta_bc_base = regs.ta_bc_base.Address();
    entry.clip_enable = regs.clipper_control.user_clip_plane_enable;
    entry.num_buffers = static_cast<u8>(info.buffers.size());
    entry.num_images = static_cast<u8>(info.images.size());
    entry.num_samplers = static_cast<u8>(info.samplers.size());
    entry.uses_stream = false;
    entry.stream_mask = 0;
    entry.copy_mask = 0;
    const auto* stream_buffer = static_cast<const VideoCore::Buffer*>(&buffer_cache->Stream());
    const vk::Buffer stream_handle = buffer_cache->Stream().Handle();
    for (u32 i = 0; i < entry.num_buffers; ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        u8 kind = KindGuest;
        if (resource.buffer_type == Shader::BufferType::ClipPlanes) {
            // With no user clip plane enabled, the buffer keeps its remembered descriptor instead
            // of being copied again. That choice depends on clip_enable, which is why it is stored
            // in the entry.
            kind = entry.clip_enable != 0 ? KindClip : KindGuest;
        } else if (resource.buffer_type == Shader::BufferType::Flatbuf) {
            kind = KindFlat;
        }
        entry.flatbuf[i] = kind;
        if (kind != KindGuest) {
            // A guest buffer followed by flattened user data and enabled clip planes gives a
            // copy_mask of 0b110.
            entry.copy_mask |= 1u << i;
        }
        entry.vsharps[i] = resource.buffer_type == Shader::BufferType::Guest
                               ? resource.GetSharp(info)
                               : AmdGpu::Buffer{};
        entry.buffer_infos[i] = buffer_infos[capture.num_buffer_infos + i];
        // A guest buffer whose descriptor names the stream ring had its data placed there, and
        // ring space is reused in time. It is marked so that it can be told apart from buffers
        // with lasting storage. A null handle is never marked.
        if (kind == KindGuest && entry.buffer_infos[i].buffer == stream_handle &&
            entry.buffer_infos[i].buffer) {
            entry.uses_stream = true;
            entry.stream_mask |= 1u << i;
        }
        entry.push_offsets[i] = push_data.buf_offsets[capture.binding_in.buffer + i];
    }
    for (u32 i = 0; i < entry.num_images; ++i) {
        entry.tsharps[i] = info.images[i].GetSharp(info);
    }
    for (u32 i = 0; i < entry.num_samplers; ++i) {
        entry.ssharps[i] = info.samplers[i].GetSharp(info);
    }
    for (u32 i = 0; i < num_image_infos; ++i) {
        entry.image_infos[i] = image_infos[capture.num_image_infos + i];
    }
    // The pending writes point into these lists, whose addresses and lengths differ from draw to
    // draw. The entry therefore keeps each pointer as an index from the stage's first descriptor:
    // buffer_first + 2 is stored as 2.
    const vk::DescriptorBufferInfo* buffer_first = buffer_infos.data() + capture.num_buffer_infos;
    const vk::DescriptorImageInfo* image_first = image_infos.data() + capture.num_image_infos;
    for (u32 i = 0; i < num_writes; ++i) {
        const vk::WriteDescriptorSet& write = set_writes[capture.write_index + i];
        StageMemo::Write& memo = entry.writes[i];
        memo = {write.dstBinding, write.descriptorCount, write.descriptorType, 0, false};
        if (write.pBufferInfo != nullptr) {
            const std::ptrdiff_t index = write.pBufferInfo - buffer_first;
            // An entry has no room for an array element or for several buffers in one write, so
            // only a single storage buffer at element 0 is accepted. The index test also turns
            // away a pointer to another stage's descriptors.
            if (write.dstArrayElement != 0 || write.descriptorCount != 1 ||
                write.descriptorType != vk::DescriptorType::eStorageBuffer || index < 0 ||
                index >= static_cast<std::ptrdiff_t>(num_buffers)) {
                ++stats.reject_capacity;
                return;
            }
            memo.info_index = static_cast<u16>(index);
            memo.is_buffer = true;
        } else {
            const std::ptrdiff_t index = write.pImageInfo - image_first;
            // An image write may cover several descriptors, and the last must still belong to this
            // stage. With 6 image descriptors, a write of 4 from index 3 would end at 7 and is
            // refused.
            if (write.pImageInfo == nullptr || write.dstArrayElement != 0 || index < 0 ||
                index + write.descriptorCount > num_image_infos) {
                ++stats.reject_capacity;
                return;
            }
            memo.info_index = static_cast<u16>(index);
        }
    }
    for (u32 i = 0; i < num_bound_buffers; ++i) {
        const BoundBuffer& bound = bound_buffers[capture.num_bound_buffers + i];
        if (bound.is_written) {
            ++stats.reject_capacity;
            return;
        }
        entry.bound_buffers[i] = {bound.buffer, bound.offset, static_cast<u32>(bound.size),
                                  bound.address};
    }
    // Which bound entry each guest buffer made, so that one whose V# moves can be looked up
    // alone; possible only when every bound entry is accounted for.
    entry.bound_index.fill(StageMemo::NoBound);
    // Walks the guest buffers and the bound entries side by side, both being in resource order. If
    // the second of three guest buffers has a null descriptor, the indexes become 0, NoBound and
    // 1, and the cursor ends at 2.
    u32 cursor = 0;
    for (u32 i = 0; i < entry.num_buffers; ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const vk::DescriptorBufferInfo& desc = entry.buffer_infos[i];
        if (!desc.buffer || desc.buffer == stream_handle) {
            continue;
        }
        // An address that does not match ends the walk with entries left over, so partial_ok
        // becomes false. The buffers not reached keep NoBound.
        if (cursor >= num_bound_buffers ||
            entry.bound_buffers[cursor].address != entry.vsharps[i].base_address) {
            break;
        }
        entry.bound_index[i] = static_cast<u8>(cursor++);
    }
    entry.partial_ok = cursor == num_bound_buffers;
    VideoCore::TextureCache& cache = *texture_cache;
    for (u32 i = 0; i < num_bound_images; ++i) {
        const VideoCore::ImageId id = bound_images[capture.num_bound_images + i];
        const auto& binding = cache.GetImage(id).binding;
        // Only the image's id is stored, not these two flags, so a stage that reads a current
        // render target or an image forced to the general layout is not remembered.
        if (binding.is_target || binding.force_general) {
            ++stats.reject_target;
            return;
        }
        entry.bound_images[i] = id;
    }
    entry.num_image_infos = static_cast<u8>(num_image_infos);
    entry.num_writes = static_cast<u8>(num_writes);
    entry.num_bound_buffers = static_cast<u8>(num_bound_buffers);
    entry.num_bound_images = static_cast<u8>(num_bound_images);
    entry.info = &info;
    entry.pipeline = pipeline;
    entry.program_base = info.ProgramBase();
    entry.tick = capture.tick;
    entry.binding_in = capture.binding_in;
    entry.stamp = capture.stamp;
    entry.stamp_serial = capture.stamp_serial;
    entry.binding_out = bindings;
    // Last of all, so that no refusal above can leave a half-filled entry marked as usable.
    entry.valid = true;
    ++stats.stores;
    (void)stream_buffer;
}

// Prints the raw totals to stderr as lines of name=value pairs. The counters are not reset, so a
// second report includes the first.
void Rasterizer::Impl::ReportStageMemo() const {
    const StageMemoStats& s = stage_memo_stats;
    using ull = unsigned long long;
    std::fprintf(stderr, "STAGE_MEMO_PARTIAL partial_hits=%llu resolved_buffers=%llu frames=%llu\n",
                 ull{s.partial_hits}, ull{s.resolved_buffers}, ull{s.frame_hits});
    const auto& f = s.stamp_fields;
    std::fprintf(stderr,
                 "STAGE_MEMO_STAMP upload=%llu host_write=%llu mapping=%llu arena=%llu "
                 "gpu_write=%llu cpu_dirty=%llu hazard=%llu bind_epoch=%llu texture=%llu "
                 "sampler=%llu only_bind_epoch=%llu\n",
                 ull{f[0]}, ull{f[1]}, ull{f[2]}, ull{f[3]}, ull{f[4]}, ull{f[5]}, ull{f[6]},
                 ull{f[7]}, ull{f[8]}, ull{f[9]}, ull{s.stamp_only_bind_epoch});
    for (u32 slot = 0; slot < 8; ++slot) {
        if (s.slot_checks[slot] == 0) {
            continue;
        }
        // The mean cost of an ordinary bind in this slot: 1200 cycles over 4 binds print as 300. A
        // slot that had none prints 0 instead of dividing by zero.
        const double original =
            s.slot_originals[slot] != 0
                ? static_cast<double>(s.slot_cyc_original[slot]) / s.slot_originals[slot]
                : 0.0;
        std::fprintf(stderr,
                     "STAGE_MEMO_SLOT slot=%u checks=%llu hits=%llu info=%llu stamp=%llu "
                     "original_cycles=%.0f originals=%llu\n",
                     slot, ull{s.slot_checks[slot]}, ull{s.slot_hits[slot]},
                     ull{s.slot_info[slot]}, ull{s.slot_stamp[slot]}, original,
                     ull{s.slot_originals[slot]});
    }
    std::fprintf(stderr,
                 "STAGE_MEMO checks=%llu hits=%llu stores=%llu verified=%llu mismatches=%llu "
                 "concurrent=%llu miss[no_memo=%llu info=%llu binding=%llu stamp=%llu tick=%llu "
                 "sharps=%llu target=%llu capacity=%llu] reject[stamp=%llu barrier=%llu "
                 "target=%llu capacity=%llu]\n",
                 ull{s.checks}, ull{s.hits}, ull{s.stores}, ull{s.verified}, ull{s.mismatches},
                 ull{s.concurrent}, ull{s.no_memo}, ull{s.other_info}, ull{s.other_binding},
                 ull{s.stamp}, ull{s.tick}, ull{s.sharps}, ull{s.target}, ull{s.capacity},
                 ull{s.reject_stamp}, ull{s.reject_barrier}, ull{s.reject_target},
                 ull{s.reject_capacity});
    // Both counts are divisors below, so the line is left out until there has been at least one
    // hit and one ordinary bind.
    if (s.originals != 0 && s.hits != 0) {
        std::fprintf(stderr,
                     "STAGE_MEMO_CYCLES hit=%llu check_miss=%llu original=%llu remember=%llu "
                     "per_hit=%.0f per_original=%.0f\n",
                     ull{s.cyc_hit}, ull{s.cyc_check}, ull{s.cyc_original}, ull{s.cyc_remember},
                     static_cast<double>(s.cyc_hit) / s.hits,
                     static_cast<double>(s.cyc_original) / s.originals);
    }
}

} // namespace Vulkan
