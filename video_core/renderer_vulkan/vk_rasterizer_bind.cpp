// The binding frame of a draw or dispatch: descriptor writes, push data and the guest buffers
// bound, filled stage by stage and closed once the command is recorded.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_compiler.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stage_replay.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stamp.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Read-only bindings larger than this are cut to 64 MiB: no shader reads that far, and a
// descriptor over a whole mapping would pin it.
constexpr u64 MaxReadClamp = 0x40000000;
constexpr u64 ReadClampSize = 0x4000000;
constexpr u64 MaxBindingSize = 0xFFFFF000;

// Graphics binding frames between two stage-memo reports.
constexpr u64 StageMemoReportEvery = 0x40000;

bool StageMemoOn() {
    return Common::Perf::g_tuning.stage_memo.load(std::memory_order_relaxed);
}

bool WaitsForPipelines() {
    // Without deferred compilation every pipeline is compiled when it is looked up.
    return !LazyPipelines();
}

// Collects the flat-buffer words a stage's descriptors are fetched from. Words past the buffer
// are fetched as nothing, whatever they hold, and so are not watched.
class FlatWatch {
public:
    using Watched = std::array<u16, Rasterizer::Impl::FrameMemo::MaxWatched>;

    FlatWatch(Watched& watched_, u32 flat_words_) : watched{watched_}, flat_words{flat_words_} {}

    template <typename Descriptor>
    void Fetch(const Shader::SharpFetch<Descriptor>& fetch) {
        constexpr u32 NumWords = static_cast<u32>(Shader::SharpFetch<Descriptor>::NumWords);
        for (u32 i = 0; i < NumWords; ++i) {
            if (fetch.summary == Shader::SharpSummary::SingleLoad) {
                Word(u32{fetch.offsets[0]} + i);
            } else if (fetch.summary == Shader::SharpSummary::MultiLoad &&
                       ((fetch.load_mask >> i) & 1) != 0) {
                Word(fetch.offsets[i]);
            }
        }
    }
    void Word(u32 index) {
        if (index >= flat_words) {
            return;
        }
        if (num_watched == watched.size()) {
            full = true;
            return;
        }
        watched[num_watched++] = static_cast<u16>(index);
    }
    u32 NumWatched() const {
        return num_watched;
    }
    // True when some word found no room: the stage cannot be watched.
    bool Full() const {
        return full;
    }

private:
    Watched& watched;
    u32 flat_words;
    u32 num_watched = 0;
    bool full = false;
};

// The viewport transform of viewport 0 as a graphics frame's push data carries it, for shaders
// that undo or apply it themselves.
struct ViewportPush {
    float xoffset;
    float xscale;
    float yoffset;
    float yscale;
};

[[gnu::always_inline]] inline ViewportPush ViewportPushOf(const AmdGpu::Regs& regs) {
    const auto& vte = regs.viewport_control;
    const auto& vp = regs.viewports[0];
    return {vte.xoffset_enable ? vp.xoffset : 0.0f, vte.xscale_enable ? vp.xscale : 1.0f,
            vte.yoffset_enable ? vp.yoffset : 0.0f, vte.yscale_enable ? vp.yscale : 1.0f};
}

// The push's viewport fields against the registers', compared by their bits: a zero of the other
// sign is another push.
[[gnu::always_inline]] inline bool SameViewportPush(const AmdGpu::Regs& regs,
                                                    const Shader::PushData& push) {
    const ViewportPush now = ViewportPushOf(regs);
    return ((std::bit_cast<u32>(now.xoffset) ^ std::bit_cast<u32>(push.xoffset)) |
            (std::bit_cast<u32>(now.xscale) ^ std::bit_cast<u32>(push.xscale)) |
            (std::bit_cast<u32>(now.yoffset) ^ std::bit_cast<u32>(push.yoffset)) |
            (std::bit_cast<u32>(now.yscale) ^ std::bit_cast<u32>(push.yscale))) == 0;
}

// The buffers, of the first `num_buffers`, whose words (each a range of `watched`) are watched
// and read by no other resource of the stage: bit i for buffer i.
u16 ExclusiveBuffers(const std::array<u16, Rasterizer::Impl::FrameMemo::MaxWatched>& watched,
                     u32 num_watched,
                     const std::array<std::array<u8, 2>, StageMemo::MaxBuffers>& buffer_words,
                     u32 num_buffers) {
    u16 exclusive = 0;
    for (u32 i = 0; i < num_buffers; ++i) {
        const u32 first = buffer_words[i][0];
        const u32 end = buffer_words[i][1];
        bool alone = first != end;
        for (u32 x = first; alone && x < end; ++x) {
            for (u32 y = 0; y < num_watched; ++y) {
                if ((y < first || y >= end) && watched[y] == watched[x]) {
                    alone = false;
                    break;
                }
            }
        }
        exclusive |= static_cast<u16>(alone ? 1u << i : 0u);
    }
    return exclusive;
}

} // namespace

// Before its one caller, so that it is compiled in line there.
[[gnu::always_inline]] inline bool Rasterizer::Impl::ReuseFrameMemo(const Pipeline* pipeline) {
    FrameMemo& m = frame_memo;
    // The context registers the frame read: while the command processor has changed none, they
    // are the frame's; otherwise they are compared.
    const u64 changes = owner.DrawContextChanges();
    if (changes != m.context_changes) {
        const AmdGpu::Regs& regs = Regs();
        if (regs.ta_bc_base.Address() != m.bc_base ||
            regs.clipper_control.user_clip_plane_enable != m.clip_enable ||
            !SameViewportPush(regs, push_data)) {
            return false;
        }
        m.context_changes = changes;
    }
    // Stream-buffer bindings hold only within the submission that copied them.
    if (m.needs_tick && scheduler.CurrentTick() != m.tick) {
        return false;
    }
    // Every descriptor the stages read comes from their flattened user data and program base;
    // a stage that fetches none has nothing to compare.
    const auto& stages = pipeline->GetStages();
    u64 moved_words = 0;
    for (u32 i = 0; i < m.num_checked; ++i) {
        const Shader::Info& info = *stages[m.slots[i]];
        const FrameMemo::Stage& stage = m.stages[i];
        const std::span<const u32> flat = info.FlatUserData();
        if (info.ProgramBase() != stage.pgm_base || flat.size() != stage.flat_words) {
            return false;
        }
        // Words of the last stage may name its movable buffers elsewhere: which of them moved is
        // taken in the one pass, and worked out once everything else has held.
        if (i == m.movable_place) {
            for (u32 w = 0; w < stage.num_watched; ++w) {
                moved_words |= u64{flat[stage.watched[w]] != stage.values[w]} << w;
            }
            continue;
        }
        u32 difference = 0;
        for (u32 w = 0; w < stage.num_watched; ++w) {
            difference |= flat[stage.watched[w]] ^ stage.values[w];
        }
        if (difference != 0) {
            return false;
        }
    }
    VideoCore::TextureCache& cache = *texture_cache;
    for (u32 i = 0; i < m.num_bound_images; ++i) {
        const VideoCore::ImageId id = m.bound_images[i];
        if (!cache.IsLive(id)) {
            return false;
        }
        // A sampled image that became a target of this draw needs its binding worked out again.
        const auto& binding = cache.Images()[id].binding;
        if (binding.is_target || binding.force_general) {
            return false;
        }
    }
    if (bound_buffers.size() + m.num_bound_buffers > bound_buffers.capacity() ||
        bound_images.size() + m.num_bound_images > bound_images.capacity()) {
        return false;
    }
    // Last, as the dearest check: the frame's replays found their stamps equal to the one the
    // memo took under the frame's serial. A stamp that moved is left for the replays to take.
    if (memo_stamp_serial != m.stamp_serial ||
        !(StageMemoStampOf(*this, owner.bind_epoch) == memo_stamp)) {
        return false;
    }
    if (moved_words != 0 && !RebindFrameBuffers(pipeline, moved_words)) {
        return false;
    }

    // The writes, descriptors and push data in the binding members are the frame's.
    set_write_index = m.num_writes;
    for (u32 i = 0; i < m.num_bound_buffers; ++i) {
        bound_buffers.push_back(m.bound_buffers[i]);
    }
    if (m.num_bound_images != 0) {
        const u64 tick = scheduler.CurrentTick();
        for (u32 i = 0; i < m.num_bound_images; ++i) {
            const VideoCore::ImageId id = m.bound_images[i];
            bound_images.push_back(id);
            VideoCore::Image& image = cache.GetRegisteredImage(id);
            image.binding.is_bound = 1;
            image.tick_accessed_last = tick;
        }
    }
    ++m.uncounted_hits;
    m.current = true;
    return true;
}

namespace {

// A frame's reuses not yet counted, as the replays of its stages they stand for.
void CountReuses(Rasterizer::Impl::FrameMemo& m, StageMemoStats& stats) {
    const u64 reuses = m.uncounted_hits;
    m.uncounted_hits = 0;
    stats.checks += reuses * m.num_stages;
    stats.hits += reuses * m.num_stages;
    stats.frame_hits += reuses;
    for (u32 i = 0; i < m.num_stages; ++i) {
        stats.slot_checks[m.slots[i]] += reuses;
        stats.slot_hits[m.slots[i]] += reuses;
    }
}

} // namespace

void Rasterizer::Impl::CountFrameHits() {
    if (frame_memo.uncounted_hits != 0) {
        CountReuses(frame_memo, stage_memo_stats);
    }
    for (u32 places = parked_uncounted; places != 0; places &= places - 1) {
        CountReuses(parked_frames[std::countr_zero(places)].memo, stage_memo_stats);
    }
    parked_uncounted = 0;
}

const Rasterizer::Impl::FrameWatch& Rasterizer::Impl::FrameWatchOf(const Pipeline* pipeline) {
    const u64 serial = pipeline->Serial();
    const auto& stages = pipeline->GetStages();
    const auto same_lengths = [&](const FrameWatch& w) {
        for (const u32 slot : pipeline->PresentStages()) {
            if (stages[slot]->FlatUserData().size() != w.flat_words[slot]) {
                return false;
            }
        }
        return true;
    };
    FrameWatch* place = nullptr;
    for (FrameWatch& kept : frame_watches) {
        if (kept.serial == serial) {
            if (same_lengths(kept)) {
                return kept;
            }
            place = &kept;
            break;
        }
    }
    if (place == nullptr) {
        // Replaced in turn: the pipelines a frame alternates between stay.
        place = &frame_watches[next_frame_watch];
        next_frame_watch = (next_frame_watch + 1) % FrameWatchSlots;
    }
    FrameWatch& w = *place;
    w.serial = serial;
    w.full = false;
    // Stages with something to compare take the first places, the others the last.
    const u32 num_stages = static_cast<u32>(pipeline->PresentStages().size());
    u32 num_checked = 0;
    u32 num_unchecked = 0;
    for (const u32 slot : pipeline->PresentStages()) {
        const Shader::Info& info = *stages[slot];
        const u32 flat_words = static_cast<u32>(info.FlatUserData().size());
        w.flat_words[slot] = flat_words;
        FlatWatch watch{w.watched[num_checked], flat_words};
        bool from_base = false;
        auto& buffer_words = w.buffer_words[num_checked];
        const u32 num_ranged = static_cast<u32>(std::min(info.buffers.size(), buffer_words.size()));
        for (u32 i = 0; i < info.buffers.size(); ++i) {
            const Shader::BufferResource& buffer = info.buffers[i];
            const u32 first = watch.NumWatched();
            watch.Fetch(buffer.sharp_fetch);
            if (i < num_ranged) {
                buffer_words[i] = {static_cast<u8>(first), static_cast<u8>(watch.NumWatched())};
            }
            from_base |= buffer.post_op == Shader::SharpFetchPostOp::OffsetByProgramBase;
        }
        for (const Shader::ImageResource& image : info.images) {
            watch.Fetch(image.sharp_fetch);
        }
        for (const Shader::SamplerResource& sampler : info.samplers) {
            watch.Fetch(sampler.sharp_fetch);
            // This fix-up reads a word of the image the sampler goes with.
            if (sampler.post_op == Shader::SharpFetchPostOp::DisableAnisoIfSingleLod) {
                watch.Word(sampler.post_op_tsharp_dw3_off);
            }
        }
        w.full |= watch.Full();
        w.exclusive_buffers[num_checked] =
            ExclusiveBuffers(w.watched[num_checked], watch.NumWatched(), buffer_words, num_ranged);
        if (watch.NumWatched() != 0 || from_base) {
            w.num_watched[num_checked] = static_cast<u8>(watch.NumWatched());
            w.slots[num_checked++] = static_cast<u8>(slot);
        } else {
            w.slots[num_stages - ++num_unchecked] = static_cast<u8>(slot);
        }
    }
    w.num_checked = static_cast<u8>(num_checked);
    return w;
}

void Rasterizer::Impl::ArmFrameMemo(const Pipeline* pipeline, u32 first_bound_buffer,
                                    u32 first_bound_image) {
    FrameMemo& m = frame_memo;
    const u32 num_bound_buffers = static_cast<u32>(bound_buffers.size()) - first_bound_buffer;
    const u32 num_bound_images = static_cast<u32>(bound_images.size()) - first_bound_image;
    // The replays took the stamp the frame stands on and moved none of its counters. A last
    // stage that looked a buffer up may have moved one: then the stamp is read again, in the
    // submission the frame began in.
    const u32 last_slot = pipeline->PresentStages().back();
    if ((frame_moved_slots & ~(1u << last_slot)) != 0 ||
        (!memo_stamp_current &&
         (frame_moved_slots == 0 || frame_tick != scheduler.CurrentTick() ||
          !(StageMemoStampOf(*this, owner.bind_epoch) == memo_stamp))) ||
        num_bound_buffers > FrameMemo::MaxBound || num_bound_images > FrameMemo::MaxBound) {
        return;
    }
    const FrameWatch& watch = FrameWatchOf(pipeline);
    if (watch.full) {
        return;
    }
    KeepMovableBuffers(pipeline, watch, first_bound_buffer);
    // A frame whose moved buffer cannot move again while it is kept would not be reused.
    if (frame_moved_slots != 0 && m.movable_place == FrameMemo::NoPlace) {
        return;
    }
    const auto& stages = pipeline->GetStages();
    const u32 num_stages = static_cast<u32>(pipeline->PresentStages().size());
    const u32 num_checked = watch.num_checked;
    for (u32 i = 0; i < num_checked; ++i) {
        const Shader::Info& info = *stages[watch.slots[i]];
        const std::span<const u32> flat = info.FlatUserData();
        FrameMemo::Stage& stage = m.stages[i];
        stage.pgm_base = info.ProgramBase();
        stage.flat_words = static_cast<u32>(flat.size());
        stage.num_watched = watch.num_watched[i];
        for (u32 w = 0; w < stage.num_watched; ++w) {
            const u16 index = watch.watched[i][w];
            stage.watched[w] = index;
            stage.values[w] = flat[index];
        }
    }
    std::copy_n(watch.slots.begin(), num_stages, m.slots.begin());
    m.num_stages = static_cast<u8>(num_stages);
    m.num_checked = static_cast<u8>(num_checked);
    std::copy_n(bound_buffers.begin() + first_bound_buffer, num_bound_buffers,
                m.bound_buffers.begin());
    std::copy_n(bound_images.begin() + first_bound_image, num_bound_images,
                m.bound_images.begin());
    m.num_bound_buffers = static_cast<u8>(num_bound_buffers);
    m.num_bound_images = static_cast<u8>(num_bound_images);
    m.num_writes = set_write_index;
    m.pipeline_serial = pipeline->Serial();
    m.stamp_serial = memo_stamp_serial;
    m.context_changes = owner.DrawContextChanges();
    m.bc_base = memo_bc_base;
    m.clip_enable = memo_clip_enable;
    // A moved buffer may have been copied into the stream buffer where its stage's memo had not.
    bool last_uses_stream = false;
    if (m.movable_place != FrameMemo::NoPlace) {
        const vk::Buffer stream = buffer_cache->Stream().Handle();
        for (u32 i = 0; i < m.last_num_buffers; ++i) {
            last_uses_stream |= buffer_infos[m.last_buffer_base + i].buffer == stream;
        }
    }
    m.needs_tick = frame_uses_stream || last_uses_stream;
    m.tick = scheduler.CurrentTick();
    m.push_epoch = 0;
    m.valid = true;
    m.current = true;
    frame_parked = false;
}

void Rasterizer::Impl::KeepMovableBuffers(const Pipeline* pipeline, const FrameWatch& watch,
                                          u32 first_bound_buffer) {
    FrameMemo& m = frame_memo;
    m.movable_place = FrameMemo::NoPlace;
    m.num_movable = 0;
    const u32 last_slot = pipeline->PresentStages().back();
    u32 place = 0;
    while (place < watch.num_checked && watch.slots[place] != last_slot) {
        ++place;
    }
    if (place == watch.num_checked) {
        return;
    }
    const Shader::Info& info = *pipeline->GetStages()[last_slot];
    const u32 num_buffers = static_cast<u32>(info.buffers.size());
    // Every stage of the frame was replayed: each added one buffer descriptor and took one
    // offset slot per buffer resource, so the last stage's are the last of both.
    const u32 num_infos = static_cast<u32>(buffer_infos.size());
    if (num_buffers > StageMemo::MaxBuffers || num_buffers > num_infos ||
        num_infos > Shader::PushData::MaxBuffers) {
        return;
    }
    const u32 first_info = num_infos - num_buffers;
    // The stage's bound entries are the frame's last, one for each guest buffer whose descriptor
    // is neither empty nor the stream buffer's, in order; each is matched by guest address.
    const vk::Buffer stream = buffer_cache->Stream().Handle();
    const auto bound = [&](u32 i) {
        const vk::DescriptorBufferInfo& desc = buffer_infos[first_info + i];
        return info.buffers[i].buffer_type == Shader::BufferType::Guest && desc.buffer &&
               desc.buffer != stream;
    };
    u32 num_tail = 0;
    for (u32 i = 0; i < num_buffers; ++i) {
        num_tail += bound(i) ? 1 : 0;
    }
    const u32 frame_bound = static_cast<u32>(bound_buffers.size()) - first_bound_buffer;
    if (num_tail > frame_bound || frame_bound - num_tail + num_buffers > FrameMemo::MaxBound) {
        return;
    }
    const u32 tail_begin = frame_bound - num_tail;
    u32 cursor = first_bound_buffer + tail_begin;
    for (u32 i = 0; i < num_buffers; ++i) {
        m.tail_index[i] = StageMemo::NoBound;
        if (!bound(i)) {
            continue;
        }
        if (bound_buffers[cursor].address != info.buffers[i].GetSharp(info).base_address) {
            return;
        }
        m.tail_index[i] = static_cast<u8>(cursor++ - first_bound_buffer - tail_begin);
    }
    const auto& words = watch.buffer_words[place];
    for (u32 i = 0; i < num_buffers && m.num_movable < FrameMemo::MaxMovable; ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (resource.buffer_type == Shader::BufferType::Guest && !resource.is_formatted &&
            !resource.is_written && ((watch.exclusive_buffers[place] >> i) & 1) != 0) {
            u64 mask = 0;
            for (u32 w = words[i][0]; w < words[i][1]; ++w) {
                mask |= u64{1} << w;
            }
            m.movable[m.num_movable++] = {mask, static_cast<u8>(i)};
        }
    }
    if (m.num_movable == 0) {
        return;
    }
    m.movable_place = static_cast<u8>(place);
    m.last_buffer_base = static_cast<u8>(first_info);
    m.tail_begin = static_cast<u8>(tail_begin);
    m.last_num_buffers = static_cast<u8>(num_buffers);
}

bool Rasterizer::Impl::RebindFrameBuffers(const Pipeline* pipeline, u64 moved_words) {
    FrameMemo& m = frame_memo;
    FrameMemo::Stage& stage = m.stages[m.movable_place];
    const Shader::Info& info = *pipeline->GetStages()[m.slots[m.movable_place]];
    const u32* const flat = info.FlatUserData().data();
    const u64 words_to_take = moved_words;
    // Everything is checked before the first lookup: once one is made the frame is kept.
    u32 moved = 0;
    std::array<AmdGpu::Buffer, FrameMemo::MaxMovable> sharps;
    for (u32 k = 0; k < m.num_movable; ++k) {
        const FrameMemo::Movable& buffer = m.movable[k];
        if ((moved_words & buffer.words) == 0) {
            continue;
        }
        moved_words &= ~buffer.words;
        // A range the full bind would cut down is left to it, as the replay leaves it.
        sharps[k] = info.buffers[buffer.resource].GetSharp(info);
        if (sharps[k].GetSize() > StageReplay::MaxReplaySize) {
            return false;
        }
        moved |= 1u << k;
    }
    if (moved_words != 0 ||
        bound_buffers.size() + m.tail_begin + m.last_num_buffers > bound_buffers.capacity()) {
        return false;
    }
    // The binding members and the memo take the moved buffers as a replay of the stage binds
    // them.
    const u64 tick = scheduler.CurrentTick();
    StageMemoStats& stats = stage_memo_stats;
    for (u32 bits = moved; bits != 0; bits &= bits - 1) {
        const FrameMemo::Movable& buffer = m.movable[std::countr_zero(bits)];
        const MovedBuffer now = ResolveMovedBuffer(sharps[std::countr_zero(bits)], false);
        buffer_infos[m.last_buffer_base + buffer.resource] = now.info;
        push_data.buf_offsets[m.last_buffer_base + buffer.resource] =
            now.info.buffer ? now.push_offset : u8{0};
        // A copy made in a submission that has ended since is not reused.
        if (now.info.buffer && now.bound.buffer == nullptr && !m.needs_tick) {
            m.needs_tick = true;
            m.tick = tick;
        }
        const u8 place = m.tail_index[buffer.resource];
        if ((place != StageMemo::NoBound) != (now.bound.buffer != nullptr)) {
            RelayFrameTail(buffer.resource, now.bound.buffer != nullptr ? &now.bound : nullptr);
        } else if (place != StageMemo::NoBound) {
            m.bound_buffers[m.tail_begin + place] = now.bound;
        }
        ++stats.resolved_buffers;
    }
    // Every word that moved is a moved buffer's, looked up above.
    for (u64 words = words_to_take; words != 0; words &= words - 1) {
        const u32 w = static_cast<u32>(std::countr_zero(words));
        stage.values[w] = flat[stage.watched[w]];
    }
    ++stats.partial_hits;
    // The bind cache holds another push than the frame's, and a place the frame was put back
    // from no longer holds it as it stands.
    m.push_epoch = 0;
    frame_parked = false;
    return true;
}

void Rasterizer::Impl::RelayFrameTail(u32 resource, const BoundBuffer* bound) {
    FrameMemo& m = frame_memo;
    // The entries keep the order of their resources.
    u32 at = 0;
    for (u32 i = 0; i < resource; ++i) {
        at += m.tail_index[i] != StageMemo::NoBound ? 1 : 0;
    }
    BoundBuffer* const tail = m.bound_buffers.data() + m.tail_begin;
    const u32 count = m.num_bound_buffers - m.tail_begin;
    if (bound != nullptr) {
        std::copy_backward(tail + at, tail + count, tail + count + 1);
        tail[at] = *bound;
        m.tail_index[resource] = static_cast<u8>(at);
        ++m.num_bound_buffers;
    } else {
        std::copy(tail + at + 1, tail + count, tail + at);
        m.tail_index[resource] = StageMemo::NoBound;
        --m.num_bound_buffers;
    }
    for (u32 i = resource + 1; i < m.last_num_buffers; ++i) {
        if (m.tail_index[i] != StageMemo::NoBound) {
            m.tail_index[i] = static_cast<u8>(m.tail_index[i] + (bound != nullptr ? 1 : -1));
        }
    }
}

namespace {

// What a kept frame holds: its fields, and of its lists and stages the entries in use. In line:
// a draw returning to another pipeline's frame makes this copy, and its own frame's lists are
// mostly short.
[[gnu::always_inline]] inline void CopyFrameMemo(Rasterizer::Impl::FrameMemo& to,
                                                 const Rasterizer::Impl::FrameMemo& from) {
    using FrameMemo = Rasterizer::Impl::FrameMemo;
    static_assert(std::is_trivially_copyable_v<FrameMemo> && std::is_standard_layout_v<FrameMemo>);
    std::memcpy(static_cast<void*>(&to), &from, offsetof(FrameMemo, bound_buffers));
    std::copy_n(from.bound_buffers.begin(), from.num_bound_buffers, to.bound_buffers.begin());
    std::copy_n(from.bound_images.begin(), from.num_bound_images, to.bound_images.begin());
    if (from.movable_place != FrameMemo::NoPlace) {
        to.num_movable = from.num_movable;
        to.last_buffer_base = from.last_buffer_base;
        to.tail_begin = from.tail_begin;
        to.last_num_buffers = from.last_num_buffers;
        std::copy_n(from.tail_index.begin(), from.last_num_buffers, to.tail_index.begin());
        std::copy_n(from.movable.begin(), from.num_movable, to.movable.begin());
    }
    for (u32 i = 0; i < from.num_checked; ++i) {
        const FrameMemo::Stage& stage = from.stages[i];
        FrameMemo::Stage& copy = to.stages[i];
        copy.pgm_base = stage.pgm_base;
        copy.flat_words = stage.flat_words;
        copy.num_watched = stage.num_watched;
        std::copy_n(stage.watched.begin(), stage.num_watched, copy.watched.begin());
        std::copy_n(stage.values.begin(), stage.num_watched, copy.values.begin());
    }
}

} // namespace

void Rasterizer::Impl::ParkFrame(const Pipeline* pipeline, u32 keep) {
    const FrameMemo& m = frame_memo;
    if (!m.valid || !m.current || m.pipeline_serial == pipeline->Serial() ||
        m.num_writes != set_writes.size() || set_writes.size() > ParkedFrame::MaxWrites ||
        buffer_infos.size() > ParkedFrame::MaxInfos || image_infos.size() > ParkedFrame::MaxInfos) {
        return;
    }
    // The writes point into the descriptor lists, which are put back in the same places.
    const auto* const buffers = buffer_infos.data();
    const auto* const images = image_infos.data();
    for (const vk::WriteDescriptorSet& write : set_writes) {
        if (write.pBufferInfo != nullptr &&
            (write.pBufferInfo < buffers || write.pBufferInfo >= buffers + buffer_infos.size())) {
            return;
        }
        if (write.pImageInfo != nullptr &&
            (write.pImageInfo < images || write.pImageInfo >= images + image_infos.size())) {
            return;
        }
    }
    // The place of this pipeline's earlier frame, else one free, else the oldest.
    u32 place = ParkedFrameSlots;
    for (u32 i = 0; i < ParkedFrameSlots; ++i) {
        if (parked_serials[i] == m.pipeline_serial) {
            place = i;
            break;
        }
        if (parked_serials[i] == 0 && place == ParkedFrameSlots) {
            place = i;
        }
    }
    while (place == ParkedFrameSlots || place == keep) {
        place = next_parked_frame;
        next_parked_frame = (next_parked_frame + 1) % ParkedFrameSlots;
    }
    ParkedFrame& p = parked_frames[place];
    CopyFrameMemo(p.memo, m);
    p.memo.current = false;
    p.memo.push_epoch = 0;
    p.memo.uncounted_hits = 0;
    p.push_data = push_data;
    std::copy(set_writes.begin(), set_writes.end(), p.writes.begin());
    std::copy(buffer_infos.begin(), buffer_infos.end(), p.buffer_infos.begin());
    std::copy(image_infos.begin(), image_infos.end(), p.image_infos.begin());
    p.num_buffer_infos = static_cast<u8>(buffer_infos.size());
    p.num_image_infos = static_cast<u8>(image_infos.size());
    parked_serials[place] = m.pipeline_serial;
}

bool Rasterizer::Impl::UnparkFrame(const Pipeline* pipeline) {
    const u64 serial = pipeline->Serial();
    u32 found = 0;
    while (found < ParkedFrameSlots && parked_serials[found] != serial) {
        ++found;
    }
    if (found == ParkedFrameSlots) {
        return false;
    }
    // A frame taken under another stamp serial cannot be reused (see ReuseFrameMemo): it is
    // dropped rather than put back only to be found stale.
    if (parked_frames[found].memo.stamp_serial != memo_stamp_serial) {
        parked_serials[found] = 0;
        return false;
    }
    // The kept frame's reuses are counted by its stages before it is put aside, which it need
    // not be when it was put back from its place and has not been armed since: the place then
    // takes the frame's reuses back with it, and they are counted with the place's own stages
    // when the statistics are read or a frame is bound afresh. Pipelines drawn in turn, each
    // reusing its frame, then count nothing on every draw.
    if (!frame_parked) {
        CountFrameHits();
        ParkFrame(pipeline, found);
    } else if (frame_memo.uncounted_hits != 0) {
        parked_frames[frame_place].memo.uncounted_hits = frame_memo.uncounted_hits;
        parked_uncounted |= 1u << frame_place;
    }
    // The place keeps the frame: while it is the kept one and unchanged, it need not be put
    // aside again. Its reuses not yet counted come along.
    ParkedFrame& p = parked_frames[found];
    frame_parked = true;
    frame_place = found;
    CopyFrameMemo(frame_memo, p.memo);
    p.memo.uncounted_hits = 0;
    parked_uncounted &= ~(1u << found);
    // Lists already empty stay as they are: frames without descriptors put back nothing. The
    // records are plain data, copied in line into the list as it stands when it has their number
    // already, as it mostly has: the list's general assignment, and a call to copy a record or
    // two, cost more than the copy.
    const auto restore = [](auto& list, const auto& kept, u32 count) {
        if (list.size() != count) {
            list.resize(count, boost::container::default_init);
        }
        CopyRecordsInLine(list.data(), kept.data(), count);
    };
    restore(set_writes, p.writes, p.memo.num_writes);
    restore(buffer_infos, p.buffer_infos, p.num_buffer_infos);
    restore(image_infos, p.image_infos, p.num_image_infos);
    push_data = p.push_data;
    // The binding members hold the frame again; the bind cache still holds its push only while
    // the push epoch the place kept with it stands.
    frame_memo.current = true;
    return true;
}

bool Rasterizer::Impl::BindResources(const Pipeline* pipeline, bool skip_compute_hle) {
    if (!skip_compute_hle && (IsComputeImageCopy(pipeline) || IsComputeMetaClear(pipeline) ||
                              IsComputeImageClear(pipeline))) {
        return false;
    }
    if (!pipeline->IsReady() && WaitsForPipelines()) {
        Common::Perf::Add(Common::Perf::Counter::PipelineSkips, 1);
        RecordSkippedWrites(pipeline);
        return false;
    }
    const bool graphics = !pipeline->IsCompute();
    const bool use_memo = graphics && StageMemoOn() && owner.StageMemoContextEligible();
    if (graphics && ++stage_memo_stats.report == StageMemoReportEvery) {
        stage_memo_stats.report = 0;
        CountFrameHits();
        ReportStageMemo();
    }
    if (use_memo && frame_memo.valid && frame_memo.pipeline_serial == pipeline->Serial()) {
        if (ReuseFrameMemo(pipeline)) {
            frame_unused_arms = 0;
            frame_armed_unused = false;
            return true;
        }
        // The last draw kept this frame for nothing.
        if (frame_armed_unused && frame_unused_arms < FrameArmsBeforeBackOff) {
            ++frame_unused_arms;
        }
    } else if (use_memo && IsParked(pipeline->Serial()) && UnparkFrame(pipeline) &&
               ReuseFrameMemo(pipeline)) {
        frame_unused_arms = 0;
        frame_armed_unused = false;
        return true;
    }
    frame_armed_unused = false;
    // The binding members are about to hold another frame: the kept one, of another pipeline,
    // is put aside for that pipeline's next draw. One of this pipeline that no longer holds is
    // not kept in its place either.
    CountFrameHits();
    if (frame_memo.valid && frame_memo.pipeline_serial != pipeline->Serial()) {
        if (!frame_parked) {
            ParkFrame(pipeline);
        }
    } else if (frame_parked) {
        std::replace(parked_serials.begin(), parked_serials.end(), frame_memo.pipeline_serial,
                     u64{0});
    }
    frame_parked = false;
    frame_memo.valid = false;
    frame_memo.current = false;
    set_write_index = 0;
    // Each binder sets all of a write's per-write fields (binding, element, count, type and both
    // info pointers) and a bound frame makes every write, so the list is built afresh only when
    // its length changes; the fields no binder sets keep their defaults.
    const u32 num_writes = pipeline->NumWrites();
    if (set_writes.size() != num_writes) {
        set_writes.assign(num_writes, vk::WriteDescriptorSet{});
    }
    buffer_infos.clear();
    image_infos.clear();
    push_data = {};
    if (pipeline->IsCompute()) {
        push_data.xscale = 1.0f;
        push_data.yscale = 1.0f;
    } else {
        const ViewportPush viewport = ViewportPushOf(Regs());
        push_data.xoffset = viewport.xoffset;
        push_data.xscale = viewport.xscale;
        push_data.yoffset = viewport.yoffset;
        push_data.yscale = viewport.yscale;
    }
    // The frame's replays take the stamp afresh.
    memo_stamp_current = false;
    frame_exact = use_memo;
    frame_uses_stream = false;
    frame_moved_slots = 0;
    frame_tick = scheduler.CurrentTick();
    const u32 first_bound_buffer = static_cast<u32>(bound_buffers.size());
    const u32 first_bound_image = static_cast<u32>(bound_images.size());
    Shader::Backend::Bindings binding{};
    const auto& stages = pipeline->GetStages();
    for (const u32 slot : pipeline->PresentStages()) {
        const Shader::Info* stage = stages[slot];
        if (use_memo && ReplayStageMemo(slot, *stage, pipeline, binding)) {
            continue;
        }
        // Made only when the stage is bound afresh: clearing it costs more than a replay.
        StageMemoCapture capture{};
        if (use_memo && StageMemoStageEligible(*stage)) {
            OpenStageMemoCapture(capture, binding);
        }
        const bool bound = BindBuffers(*stage, binding) && BindTextures(*stage, binding);
        // A stage bound afresh may move any counter of the stamp.
        memo_stamp_current = false;
        frame_exact = false;
        if (!bound) {
            ResetBindings(pipeline->IsCompute());
            return false;
        }
        if (capture.active) {
            RememberStageMemo(slot, *stage, pipeline, capture, binding);
            needs_barrier |= capture.barrier_before;
        }
    }
    ASSERT(set_write_index == set_writes.size());
    // While the frames kept are not reused, as when every draw changes a descriptor in its user
    // data, only every few draws keeps one, so that a run of draws that would reuse it is still
    // found soon.
    if (frame_exact) {
        const bool backed_off = frame_unused_arms >= FrameArmsBeforeBackOff;
        if (!backed_off || ++frame_arm_skips == FrameArmBackOff) {
            frame_arm_skips = 0;
            ArmFrameMemo(pipeline, first_bound_buffer, first_bound_image);
            frame_armed_unused = frame_memo.valid;
        }
    }
    return true;
}

bool Rasterizer::Impl::BindBuffers(const Shader::Info& info, Shader::Backend::Bindings& binding) {
    const u64 alignment = instance.StorageMinAlignment();
    VideoCore::StreamBuffer& stream = buffer_cache->Stream();
    for (const Shader::BufferResource& resource : info.buffers) {
        vk::DescriptorBufferInfo buffer_info{VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
        switch (resource.buffer_type) {
        case Shader::BufferType::Guest: {
            const AmdGpu::Buffer sharp = resource.GetSharp(info);
            const VAddr address = sharp.base_address;
            u64 size = sharp.stride != 0 ? u64{sharp.num_records} * sharp.stride
                                         : u64{sharp.num_records};
            if (address == 0 || size == 0) {
                break;
            }
            u64 clamped = memory->ClampRangeSize(address, size);
            if (clamped > MaxReadClamp && !resource.is_written) {
                clamped = ReadClampSize;
            }
            // Record count times stride is a 64-bit product; a binding of 4 GiB or more would be
            // cut short silently by the 32-bit lookup, so it is bounded here and logged below.
            clamped = std::min(clamped, MaxBindingSize);
            if (clamped != size) {
                LOG_ERROR(Render, "Clamped size from {} to {} for stage {:#x}", size, clamped,
                          info.pgm_hash);
                size = clamped;
            }
            if (size == 0) {
                break;
            }
            bool known_unwritten = false;
            const auto [buffer, offset] = buffer_cache->ObtainBuffer(
                address, static_cast<u32>(size), resource.is_written, resource.is_formatted,
                &known_unwritten);
            if (buffer == nullptr) {
                break;
            }
            const u64 adjust = offset % alignment;
            if (adjust % 4 != 0) {
                LOG_WARNING(Render_Vulkan, "Buffer binding in shader {:#x} isn't dword aligned",
                            info.pgm_hash);
            }
            if (binding.buffer < Shader::PushData::MaxBuffers) {
                push_data.AddOffset(binding.buffer, static_cast<u32>(adjust));
            } else if (adjust != 0) {
                // Buffers past the push block's offset slots are addressed from the start of
                // their descriptor, which can only begin on an aligned offset: an unaligned one
                // would be read from the wrong bytes, so it is bound as null instead.
                LOG_ERROR(Render_Vulkan,
                          "Buffer {} of shader {:#x} at {:#x} is not aligned to {} bytes and has "
                          "no offset slot; it is left unbound",
                          binding.buffer, info.pgm_hash, address, alignment);
                break;
            }
            buffer_info = vk::DescriptorBufferInfo{buffer->Handle(), offset - adjust, size + adjust};
            if (resource.is_written) {
                texture_cache->InvalidateMemoryFromGPU(address, size);
                if (!skipped_writes.empty()) {
                    ClearSkippedWrites(address, size);
                }
            }
            if (buffer == static_cast<const VideoCore::Buffer*>(&stream)) {
                break;
            }
            bound_buffers.push_back({buffer, offset, size, resource.is_written, address});
            if (known_unwritten) {
                Common::Perf::Add(Common::Perf::Counter::BufferChecksReused, 1);
            } else {
                needs_barrier |=
                    active_runtime->IsBufferAccessed(buffer, offset, size, resource.is_written);
            }
            break;
        }
        case Shader::BufferType::Flatbuf: {
            const auto& flat = info.flattened_ud_buf;
            const u64 bytes = std::max<u64>(flat.size() * sizeof(u32), 4);
            const u32 zero = 0;
            const u64 offset = flat.empty() ? stream.Copy(&zero, bytes, alignment)
                                            : stream.Copy(flat.data(), bytes, alignment);
            buffer_info = vk::DescriptorBufferInfo{stream.Handle(), offset, bytes};
            break;
        }
        case Shader::BufferType::SharedMemory: {
            // Counted in 64 bits: a hostile group count times the shared size overflows 32.
            const AmdGpu::ComputeProgram& cs = DrawCsRegs();
            const u64 lds_size = u64{cs.dim_x} * cs.dim_y * cs.dim_z * cs.SharedMemSize();
            if (lds_size == 0 || lds_size > stream.SizeBytes() / 2) {
                break;
            }
            const auto [data, offset] = stream.Map(lds_size, alignment, true);
            if (data != nullptr) {
                std::fill_n(data, lds_size, u8{0});
            }
            stream.Commit();
            buffer_info = vk::DescriptorBufferInfo{stream.Handle(), offset, lds_size};
            break;
        }
        case Shader::BufferType::ClipPlanes: {
            const AmdGpu::Regs& regs = Regs();
            if (regs.clipper_control.user_clip_plane_enable == 0) {
                break;
            }
            constexpr u64 PlaneBytes = sizeof(regs.clip_user_data);
            const u64 offset = stream.Copy(regs.clip_user_data.data(), PlaneBytes, alignment);
            buffer_info = vk::DescriptorBufferInfo{stream.Handle(), offset, PlaneBytes};
            break;
        }
        case Shader::BufferType::GdsBuffer: {
            const VideoCore::Buffer& gds = buffer_cache->GetGdsBuffer();
            buffer_info = vk::DescriptorBufferInfo{gds.Handle(), 0, gds.SizeBytes()};
            needs_barrier |=
                active_runtime->IsBufferAccessed(&gds, 0, gds.SizeBytes(), resource.is_written);
            bound_buffers.push_back({&gds, 0, gds.SizeBytes(), resource.is_written, 0});
            break;
        }
        case Shader::BufferType::BdaPagetable: {
            const VideoCore::Buffer& table = buffer_cache->GetBdaPageTableBuffer();
            buffer_info = vk::DescriptorBufferInfo{table.Handle(), 0, table.SizeBytes()};
            break;
        }
        case Shader::BufferType::FaultBuffer: {
            const VideoCore::Buffer& fault = buffer_cache->GetFaultBuffer();
            buffer_info = vk::DescriptorBufferInfo{fault.Handle(), 0, fault.SizeBytes()};
            break;
        }
        default:
            // The resource list can come from a stored shader record; a kind this binder does
            // not know refuses the work rather than binding something the shader does not expect.
            LOG_ERROR(Render_Vulkan, "Unexpected buffer type {} in shader {:#x}",
                      static_cast<u32>(resource.buffer_type), info.pgm_hash);
            return false;
        }
        buffer_infos.push_back(buffer_info);
        vk::WriteDescriptorSet& write = set_writes[set_write_index++];
        write.dstBinding = binding.unified;
        write.dstArrayElement = 0;
        write.descriptorCount = 1;
        write.descriptorType = vk::DescriptorType::eStorageBuffer;
        write.pBufferInfo = &buffer_infos.back();
        write.pImageInfo = nullptr;
        ++binding.unified;
        ++binding.buffer;
    }
    return true;
}

void Rasterizer::Impl::ResetBindings(bool is_compute) {
    for (const VideoCore::ImageId id : bound_images) {
        if (!texture_cache->IsLive(id)) {
            continue;
        }
        VideoCore::Image& image = texture_cache->GetImage(id);
        image.binding = {};
    }
    bound_images.clear();
    Runtime& transfers = *active_runtime;
    const vk::PipelineStageFlags2 stage = is_compute
                                              ? vk::PipelineStageFlagBits2::eComputeShader
                                              : vk::PipelineStageFlagBits2::eAllGraphics;
    for (const BoundBuffer& bound : bound_buffers) {
        if (bound.is_written) {
            ++owner.bind_epoch;
        } else if (bound.buffer == transfers.untracked_reads) {
            continue;
        }
        transfers.AccessBuffer(bound.buffer, bound.offset, bound.size, stage,
                               bound.is_written ? vk::AccessFlagBits2::eShaderWrite
                                                : vk::AccessFlagBits2::eShaderRead);
    }
    bound_buffers.clear();
    needs_barrier = false;
}

void Rasterizer::Impl::RecordSkippedWrites(const Pipeline* pipeline) {
    for (const Shader::Info* stage : pipeline->GetStages()) {
        if (stage == nullptr) {
            continue;
        }
        for (const Shader::BufferResource& resource : stage->buffers) {
            if (!resource.is_written || resource.IsSpecial()) {
                continue;
            }
            const AmdGpu::Buffer sharp = resource.GetSharp(*stage);
            const u64 size = sharp.stride != 0 ? u64{sharp.num_records} * sharp.stride
                                               : u64{sharp.num_records};
            if (sharp.base_address == 0 || size == 0) {
                continue;
            }
            const u64 clamped = memory->ClampRangeSize(sharp.base_address, size);
            if (clamped == 0) {
                continue;
            }
            if (skipped_writes.size() == skipped_writes.capacity()) {
                skipped_writes.erase(skipped_writes.begin());
            }
            skipped_writes.push_back({sharp.base_address, sharp.base_address + clamped, pipeline});
        }
    }
}

bool Rasterizer::Impl::ReadsSkippedWrites(VAddr address, u64 size) {
    if (skipped_writes.empty()) {
        return false;
    }
    // Writes of pipelines that have become ready will be made by their next draws.
    skipped_writes.erase(std::remove_if(skipped_writes.begin(), skipped_writes.end(),
                                        [](const SkippedWrite& w) { return w.pipeline->IsReady(); }),
                         skipped_writes.end());
    const VAddr end = address + size;
    return std::any_of(skipped_writes.begin(), skipped_writes.end(),
                       [&](const SkippedWrite& w) { return w.start < end && address < w.end; });
}

void Rasterizer::Impl::ClearSkippedWrites(VAddr address, u64 size) {
    const VAddr end = address + size;
    skipped_writes.erase(std::remove_if(skipped_writes.begin(), skipped_writes.end(),
                                        [&](const SkippedWrite& w) {
                                            return w.start < end && address < w.end;
                                        }),
                         skipped_writes.end());
}

} // namespace Vulkan
