/*
 * Walks one segment of a compute ring as a coroutine and turns its packets into rasterizer calls,
 * guest memory writes and interrupts. A packet that must wait yields, so the thread can serve
 * other queues, and tests its condition again when resumed. An indirect buffer is walked by a
 * nested coroutine, whose yields the outer walk passes on. A packet cut off at the end of a
 * segment is kept in the ring's queue record and completed from the next one, so the segments of a
 * ring have to run in order. The ring's read pointer moves on as words are consumed.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "core/platform.h"
#include "video_core/amdgpu/cp_walk.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace AmdGpu {

using namespace Walk;

namespace {

// A DISPATCH_DIRECT whose group counts a DMA packet of the same buffer meant to copy into it; the
// dispatch reads them from the copy's source instead.
struct IndirectPatch {
    // Compared by address with the header being executed, so an entry is good only during the walk
    // of the buffer it points into.
    const u32* header;
    VAddr indirect_addr;
};

// Dropped packets are logged once per kind, so a ring that repeats one cannot flood the log.
std::atomic<bool> g_logged_deep_ib{false};
std::atomic<bool> g_logged_long_carry{false};
std::atomic<bool> g_logged_bad_type{false};

// ReleaseMem takes a result of 0 to mean that no fence word is written, 4 a 32-bit word, and other
// sizes a 64-bit one.
u32 ReleaseBytes(u32 data_sel) {
    return FenceWriteSize(static_cast<DataSelect>(data_sel));
}

// Only called for the data selects that write to memory.
u64 ReleaseValue(const PM4CmdReleaseMem& packet) {
    return FenceValue(static_cast<DataSelect>(packet.data_sel), packet.data_lo, packet.data_hi);
}

// The pipe number serves directly as the interrupt number, without a table between them.
void RaiseRelease(u32 pipe_id) {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(
        static_cast<Platform::InterruptId>(pipe_id));
}

// GDS can be copied only to memory, while other sources may go to memory or to GDS. A copy from
// GDS to GDS is therefore refused.
bool IsKnownDma(const PM4DmaData* dma) {
    const bool to_memory = IsMemory(dma->dst_sel);
    const bool to_gds = dma->dst_sel == DmaDataDst::Gds;
    if (dma->src_sel == DmaDataSrc::Gds) {
        return to_memory;
    }
    return to_memory || to_gds;
}

// The host debug scope of a compute-ring packet, naming the ring, the packet and `what`.
auto AscScope(u32 vqid, const u32* header, std::string_view what) {
    // Returns a callable that builds the string only when called. It holds `what` as a view, so
    // the text behind it must outlive the callable; the callers pass literals.
    return [=] { return fmt::format("asc[{}]:{}:{}", vqid, fmt::ptr(header), what); };
}

} // namespace

void Liverpool::AdvanceAscReadPointer(AscQueueInfo& queue, u32 dwords) {
    // A ring mapped without a read-pointer word or with size 0 has nothing to wrap to.
    if (queue.read_addr == nullptr) {
        return;
    }
    // The guest polls the word while the ring runs; only this thread writes it.
    auto word = std::atomic_ref<u32>{*queue.read_addr};
    // With a ring of 4096 dwords, a pointer at 4090 that moves on by 10 becomes 4100 % 4096 = 4.
    // The load can be relaxed because no other thread changes the word.
    const u32 next = word.load(std::memory_order_relaxed) + dwords;
    word.store(queue.ring_size_dw != 0 ? next % queue.ring_size_dw : next);
}

// Checks the selectors and the destination, then offers the fence to the rasterizer, which may
// take it over and write it later. If it declines, the value is stored here at once. Either way
// the interrupt follows the write, and the label is recorded at the end.
void Liverpool::ReleaseMem(const PM4CmdReleaseMem* packet, u32 pipe_id) {
    const VAddr dst = (u64{packet->address_hi} << 32) | packet->address_lo;
    const u32 data_sel = packet->data_sel;
    const u32 bytes = ReleaseBytes(data_sel);
    const bool irq = packet->int_sel != 0;
    if (rasterizer) {
        rasterizer->OnFence();
    }
    if (data_sel == 0 || data_sel > 5) {
        RefusePacket(PM4ItOpcode::ReleaseMem, "data_sel", data_sel);
        return;
    }
    // Past this check `int_sel` is 0, 2 or 3, which is what lets the switch further down treat
    // other values as unreachable.
    if (packet->int_sel == 1 || packet->int_sel > 3) {
        RefusePacket(PM4ItOpcode::ReleaseMem, "int_sel", packet->int_sel);
        return;
    }
    if (!GuestRange(PM4ItOpcode::ReleaseMem, dst, bytes)) {
        // As on the graphics ring, a fence aimed outside guest memory keeps its interrupt.
        if (irq) {
            RaiseRelease(pipe_id);
        }
        return;
    }
    bool deferred = false;
    if (rasterizer && bytes != 0) {
        std::optional<u32> value;
        // For selects 1 and 2 the low data word is known now and is passed along. For the others
        // the value stays empty, and the callback works it out when it runs.
        if (data_sel == 1 || data_sel == 2) {
            value = packet->data_lo;
        }
        // The callback may run after this walk has moved on and the packet's words have been
        // reused, so it captures a copy of the packet and not the pointer.
        const PM4CmdReleaseMem copy = *packet;
        deferred = rasterizer->DeferUnifiedFence(dst, bytes, value, irq, [copy, dst, bytes, pipe_id] {
            const u64 fence = ReleaseValue(copy);
            Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(dst, &fence, bytes);
            if (copy.int_sel != 0) {
                RaiseRelease(pipe_id);
            }
        });
    }
    if (!deferred) {
        // The two rasterizer calls bracket the store: this one has to come before guest memory
        // changes, its counterpart after it.
        if (rasterizer && bytes != 0) {
            rasterizer->BeforeGpuThreadWrite(dst, bytes);
        }
        switch (data_sel) {
        case 1:
            GuestWord<u32>(dst).store(packet->data_lo);
            break;
        case 2:
        case 3:
        case 4:
            GuestWord<u64>(dst).store(ReleaseValue(*packet));
            break;
        case 5:
            if (rasterizer) {
                rasterizer->CopyBuffer(dst, packet->gds_index, u32{packet->num_dw} * 4, false, true);
            }
            break;
        default:
            UNREACHABLE();
        }
        // Raised only after the store above, so a guest thread woken by the interrupt already
        // finds the fence value in memory.
        switch (packet->int_sel) {
        case 0:
            break;
        case 2:
        case 3:
            RaiseRelease(pipe_id);
            break;
        default:
            UNREACHABLE();
        }
        if (rasterizer && bytes != 0) {
            rasterizer->OnGpuThreadWrite(dst, bytes);
        }
    }
    // The labels take what the fence words hold at this moment, also when the rasterizer is still
    // to write them.
    if (bytes != 0) {
        u64 current = 0;
        if (bytes == 4) {
            current = GuestWord<u32>(dst).load();
        } else {
            current = GuestWord<u64>(dst).load();
        }
        RecordCpLabel(dst, &current, bytes);
    }
}

template <bool is_indirect>
Liverpool::Task Liverpool::ProcessCompute(std::span<const u32> acb, u32 vqid, u64 submit_ns,
                                          u32 ib_depth) {
    // Held across every suspension. This relies on the ring's slot being freed only after its
    // admitted segments have finished.
    AscQueueInfo* queue;
    {
        // The slot storage never moves, but its bookkeeping is shared with the mapping threads.
        std::scoped_lock lock{submit_mutex};
        queue = &asc_queues[Common::SlotId{vqid}];
    }
    // Only ring segments carry a submit time. Indirect buffers pass 0, so they do not count as
    // starts of their own.
    if (submit_ns != 0) {
        Common::Perf::Add(Common::Perf::Counter::AscStarts, 1);
        Common::Perf::Add(Common::Perf::Counter::AscStartDelayNs, Common::Perf::NowNs() - submit_ns);
    }
    boost::container::small_vector<IndirectPatch, 4> indirect_patches;
    // Taken once at the start, because `acb` shrinks with every packet while the DMA case needs
    // the bounds of the whole buffer.
    const VAddr base_addr = reinterpret_cast<VAddr>(acb.data());
    const u64 acb_size = acb.size_bytes();

    // The flag belongs to the rasterizer, which all queues share. It is cleared before each yield,
    // so that another queue's work does not run under it, and set again on resuming.
    const auto set_async = [this](bool async) {
        if (rasterizer) {
            rasterizer->SetAsyncCompute(async);
        }
    };
    // Indirect buffers never move the ring's read pointer.
    const auto advance_read = [queue](u32 n) {
        if constexpr (!is_indirect) {
            AdvanceAscReadPointer(*queue, n);
        }
    };

    while (!acb.empty()) {
        ProcessCommands();
        CountPackets(1);
        // Set for each packet and not once per walk, since a nested indirect buffer clears the
        // flag when it ends.
        set_async(true);

        const u32* header_ptr = acb.data();
        PM4Header header{acb[0]};
        // The packet's full length: its body words plus the header. A body of 5 words gives 6.
        size_t next_dw_off = header.type3.NumWords() + size_t{1};

        if constexpr (!is_indirect) {
            if (queue->tmp_dwords != 0) {
                // The previous segment ended inside this packet: complete it from this one.
                const PM4Header saved{queue->tmp_packet[0]};
                const size_t total = saved.type3.NumWords() + size_t{1};
                // With a packet of 6 words of which 4 were carried over, 2 are missing. If this
                // segment holds just 1, the carry grows to 5 and the walk ends; otherwise the
                // packet runs from the buffer.
                const size_t missing = total - queue->tmp_dwords;
                const size_t take = std::min(missing, acb.size());
                std::memcpy(&queue->tmp_packet[queue->tmp_dwords], acb.data(), take * sizeof(u32));
                if (take < missing) {
                    // Still not whole: this segment ends inside it as well.
                    queue->tmp_dwords += static_cast<u32>(take);
                    advance_read(static_cast<u32>(take));
                    break;
                }
                queue->tmp_dwords = 0;
                // The packet is read from the carry-over buffer from here on, also after a
                // suspension. Another segment of this ring must not store a cut packet there
                // before this one has finished.
                header_ptr = queue->tmp_packet.data();
                header = saved;
                // Only the words taken from this segment remain to be stepped over; the read
                // pointer already moved past the carried ones when they were saved.
                next_dw_off = missing;
            }
        }

        // A type-2 packet is a single filler word without a count. It has to be handled before the
        // length check, which would otherwise trust a length made from meaningless bits.
        if (header.type == 2) {
            acb = NextPacket(acb, 1);
            advance_read(1);
            continue;
        }

        // A packet completed from the carry-over buffer is whole already, so only one that starts
        // in this segment can be cut off by its end.
        if (header_ptr == acb.data() && next_dw_off > acb.size()) {
            if constexpr (is_indirect) {
                // An indirect buffer has no later segment to complete the packet: the walk ends.
                acb = NextPacket(acb, next_dw_off);
                break;
            } else {
                const u32 remaining = static_cast<u32>(acb.size());
                if (next_dw_off > AscQueueInfo::Pm4BufferSize) {
                    // Longer than the carry-over buffer can hold: dropped with the rest of the
                    // segment.
                    if (!g_logged_long_carry.exchange(true)) {
                        LOG_ERROR(Render,
                                  "compute packet of {} dwords cut at the end of a submission is "
                                  "longer than the carry-over buffer; dropped",
                                  next_dw_off);
                    }
                } else {
                    // The limit above guarantees that the whole packet fits, so the next segment
                    // can append the missing words without a further check.
                    std::memcpy(queue->tmp_packet.data(), acb.data(), remaining * sizeof(u32));
                    queue->tmp_dwords = remaining;
                }
                advance_read(remaining);
                break;
            }
        }

        if (header.type != 3) {
            // Type-0 and type-1 packets are not served; their count field steps over them.
            ++refused_packets;
            if (!g_logged_bad_type.exchange(true)) {
                LOG_WARNING(Render, "Invalid PM4 type {}", static_cast<u32>(header.type));
            }
            acb = NextPacket(acb, next_dw_off);
            advance_read(static_cast<u32>(next_dw_off));
            continue;
        }
        const u32 count = header.type3.NumWords();
        const PM4ItOpcode opcode = header.type3.opcode;
        // A packet that fails here is still stepped over at its stated length, so the walk stays
        // aligned on packet headers.
        if (TooShort(Stream::Compute, opcode, count + size_t{1})) {
            acb = NextPacket(acb, next_dw_off);
            advance_read(static_cast<u32>(next_dw_off));
            continue;
        }

        switch (opcode) {
        // Accepted without any effect on a compute ring; listed so that they do not reach the
        // default case and count as refused.
        case PM4ItOpcode::Nop:
        case PM4ItOpcode::EventWrite:
        case PM4ItOpcode::AcquireMem:
            break;
        case PM4ItOpcode::DispatchDirect: {
            const auto patch =
                std::find_if(indirect_patches.begin(), indirect_patches.end(),
                             [header_ptr](const IndirectPatch& p) { return p.header == header_ptr; });
            if (patch != indirect_patches.end()) {
                if (rasterizer) {
                    rasterizer->DispatchIndirect(patch->indirect_addr, 0, DispatchArgsBytes);
                }
                break;
            }
            ComputeProgram& cs = GetCsRegs();
            LoadDispatch(cs, *As<PM4CmdDispatchDirect>(header_ptr));
            // Bit 0 of the initiator decides whether the dispatch runs. The packet has been loaded
            // into the compute program by then in either case.
            if (rasterizer && (cs.dispatch_initiator & 1)) {
                MarkerScope scope{rasterizer.get(), AscScope(vqid, header_ptr, "DispatchDirect")};
                rasterizer->DispatchDirect();
            }
            break;
        }
        case PM4ItOpcode::DispatchIndirect: {
            const auto* dispatch = As<PM4CmdDispatchIndirectMec>(header_ptr);
            // Only the low 16 bits of the upper word count, which makes a 48-bit address:
            // 0xABCD0012 and 0x34560000 give 0x1234560000.
            const VAddr address = (u64{dispatch->address1 & 0xFFFF} << 32) | dispatch->address0;
            // The range is checked last, so a dispatch that would not run anyway is not counted as
            // refused.
            if (rasterizer && (GetCsRegs().dispatch_initiator & 1) &&
                GuestRange(opcode, address, DispatchArgsBytes)) {
                MarkerScope scope{rasterizer.get(), AscScope(vqid, header_ptr, "DispatchIndirect")};
                rasterizer->DispatchIndirect(address, 0, DispatchArgsBytes);
            }
            break;
        }
        case PM4ItOpcode::WriteData:
            WriteData(As<PM4CmdWriteData>(header_ptr), count + 1);
            break;
        case PM4ItOpcode::MemSemaphore: {
            const auto* sem = As<PM4CmdMemSemaphore>(header_ptr);
            if (sem->sem_sel == PM4CmdMemSemaphore::Select::SignalSemaphore) {
                SignalSemaphore(sem);
                break;
            }
            if (!GuestRange(opcode, sem->Address(), sizeof(u64))) {
                break;
            }
            // Looked up again after every suspension: the game may unmap it while the ring waits.
            bool mapped = true;
            while (GuestWord<u64>(sem->Address()).load() == 0) {
                set_async(false);
                co_yield {};
                set_async(true);
                if (!GuestRange(opcode, sem->Address(), sizeof(u64))) {
                    mapped = false;
                    break;
                }
            }
            if (!mapped) {
                break;
            }
            ConsumeSemaphore(sem);
            // Reached once the semaphore is taken, also when the first load found it nonzero and
            // the ring never suspended.
            Common::Perf::Add(Common::Perf::Counter::EpochSemaphoreWaits, 1);
            VideoCore::NextUploadEpoch();
            break;
        }
        case PM4ItOpcode::WaitRegMem: {
            const auto* wait = As<PM4CmdWaitRegMem>(header_ptr);
            // A compute ring has no prefetch parser to wait in.
            if (wait->engine == PM4CmdWaitRegMem::Engine::Pfp) {
                RefusePacket(opcode, "engine", static_cast<u32>(wait->engine));
                break;
            }
            if (!KnownWaitFunction(wait) || WaitRegMemSettled(wait)) {
                break;
            }
            bool mapped = true;
            while (!wait->Test(regs.reg_array)) {
                set_async(false);
                co_yield {};
                set_async(true);
                if (!WaitWordMapped(wait)) {
                    mapped = false;
                    break;
                }
            }
            if (mapped) {
                OnWaitRegMemSatisfied(wait);
            }
            break;
        }
        case PM4ItOpcode::IndirectBuffer: {
            const auto* ib = As<PM4CmdIndirectBuffer>(header_ptr);
            // The size is in dwords and is widened before the multiplication, so the byte count
            // cannot wrap: 256 dwords are checked as 1024 bytes.
            if (NestsTooDeep(ib_depth, g_logged_deep_ib, "compute") ||
                !GuestRange(opcode, ib->Address(), u64{ib->ib_size} * sizeof(u32))) {
                break;
            }
            NestedTask task{
                ProcessCompute<true>({ib->Pointer(), ib->ib_size}, vqid, 0, ib_depth + 1).handle};
            // A walk is created suspended, so it needs this first resume to start. It also stays
            // suspended at its end, which keeps `done()` readable. Each time the inner walk
            // yields, this one yields too, so the whole chain of nested buffers gives up the
            // thread together.
            task.handle.resume();
            while (!task.handle.done()) {
                set_async(false);
                co_yield {};
                set_async(true);
                task.handle.resume();
            }
            break;
        }
        case PM4ItOpcode::ReleaseMem:
            ReleaseMem(As<PM4CmdReleaseMem>(header_ptr), queue->pipe_id);
            break;
        case PM4ItOpcode::DmaData: {
            const auto* dma = As<PM4DmaData>(header_ptr);
            // Tested before the refusals below, so a copy that is skipped on purpose is not
            // counted as refused.
            if (dma->dst_addr_lo == SkippedDmaDestination || !rasterizer) {
                break;
            }
            if (dma->das) {
                RefusePacket(opcode, "das", dma->das);
                break;
            }
            if (!IsKnownDma(dma)) {
                RefusePacket(opcode, "selectors",
                             static_cast<u32>(dma->src_sel) << 4 | static_cast<u32>(dma->dst_sel));
                break;
            }
            if (IsMemory(dma->src_sel) && IsMemory(dma->dst_sel) &&
                dma->NumBytes() == DispatchArgsBytes) {
                // A copy of group counts into a later dispatch of this very buffer: the dispatch
                // reads them from the source instead.
                const VAddr dst = dma->DstAddress();
                // The group counts follow the dispatch header directly, so the header is the word
                // before the destination. A copy to byte 44 of the buffer points to a header at
                // byte 40. The lower bound of 4 keeps that word inside the buffer.
                if (dst >= base_addr + 4 && dst < base_addr + acb_size) {
                    const auto* target = reinterpret_cast<const u32*>(dst - 4);
                    const PM4Header target_header{*target};
                    if (target_header.type == 3 &&
                        target_header.type3.opcode == PM4ItOpcode::DispatchDirect) {
                        // The copy itself is not carried out; the words in the buffer keep their
                        // old counts.
                        indirect_patches.push_back({target, dma->SrcAddress()});
                        break;
                    }
                }
            }
            // Names the ring to the rasterizer for the length of this copy and is reset right
            // after. Nothing in between can suspend, so no other queue sees it.
            rasterizer->asc_copy_vqid = vqid;
            ExecuteDma(dma);
            rasterizer->asc_copy_vqid = 0xFFFFFFFF;
            break;
        }
        case PM4ItOpcode::Rewind: {
            if (!rasterizer) {
                break;
            }
            const VAddr valid_word = reinterpret_cast<VAddr>(&As<PM4CmdRewind>(header_ptr)->raw);
            // Waits until bit 31 of the packet's body word is set: 0x80000000 lets the ring go on,
            // 0x7FFFFFFF does not. The word is loaded afresh on every resume.
            while ((GuestWord<u32>(valid_word).load() >> 31) == 0) {
                set_async(false);
                co_yield {};
                set_async(true);
            }
            Common::Perf::Add(Common::Perf::Counter::EpochRewinds, 1);
            VideoCore::NextUploadEpoch();
            break;
        }
        case PM4ItOpcode::SetShReg:
            // The first body word is the register offset, so a body of 3 words sets 2 registers.
            // Slot 0 of the rings is queue 1, because queue 0 is the graphics ring.
            SetShRegisters(As<PM4CmdSetData>(header_ptr), count - 1, vqid + 1);
            break;
        case PM4ItOpcode::SetQueueReg: {
            const auto* set = As<PM4CmdSetQueueReg>(header_ptr);
            LOG_WARNING(Render, "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                        static_cast<u32>(set->vqid), static_cast<u32>(set->reg_offset));
            break;
        }
        default:
            RefusePacket(opcode, "count", count);
        }

        // A `break` in any case above ends up here. The read pointer moves only once the packet is
        // finished, so a waiting packet's words still count as unread by the ring.
        acb = NextPacket(acb, next_dw_off);
        advance_read(static_cast<u32>(next_dw_off));
    }

    set_async(false);
}

// The template body is visible only in this translation unit, so uses elsewhere need these
// instantiations to link against.
template Liverpool::Task Liverpool::ProcessCompute<false>(std::span<const u32>, u32, u64, u32);
template Liverpool::Task Liverpool::ProcessCompute<true>(std::span<const u32>, u32, u64, u32);

} // namespace AmdGpu
