/*
 * Walks a submission's graphics and constant command buffers packet by packet and turns them into
 * register state, memory writes, interrupts and rasterizer calls. ProcessGraphics is a coroutine
 * that hands stretches of packets to the plain loop RunGraphicsPackets and executes by itself the
 * packets that may wait, yielding while they do. ProcessCeUpdate, a second coroutine resumed by
 * the first, fills constant RAM and dumps it to memory; the two keep in step through the counters
 * in cblock. SET packets store into regs or a queue's compute program, and later draws and
 * dispatches work from that state, so packet order matters. Handlers read packet fields without
 * length checks of their own, relying on the walk having made them.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include <emmintrin.h>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "core/platform.h"
#include "video_core/amdgpu/cp_walk.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/native_batch_markers.h"
#include "video_core/amdgpu/native_pass_entries.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

// Bounds of the buffer being walked, for debugging tools attached to the process.
extern "C" {
// First byte of the buffer. A nested graphics buffer overwrites the pair when it starts, and the
// outer walk puts its own bounds back once the nested one has ended.
[[gnu::visibility("default")]] u64 g_kel_dcb_lo = 0;
// One past the last byte of the same buffer.
[[gnu::visibility("default")]] u64 g_kel_dcb_hi = 0;
}

namespace AmdGpu {

using namespace Walk;

namespace {

constexpr u32 NopHintHeader = 0xC0001000; // a NOP with one payload word
// SH register offsets from here on belong to a queue's compute program and are stored there
// instead of in the shared register file.
constexpr u32 ComputeWindowStart = 0x200;
// Taken from the struct, so the window and ComputeProgram must keep the same word-for-word layout:
// word n of the struct is register ComputeWindowStart + n.
constexpr u32 ComputeWindowRegs = sizeof(ComputeProgram) / sizeof(u32);
// Passed with the packets behind a DrawIndex2, the one draw that may absorb followers; the other
// direct draws pass an empty span and a budget of 0.
constexpr size_t DrawBatchBudget = 4096;
// Compared before a follower is added to a list that already holds the first copy, so one batch
// can reach 4097 copies: the first and 4096 behind it.
constexpr size_t MaxDmaBatch = 4096;
constexpr u32 TagKeh = kel::native_shadow::MarkerMagic;
constexpr u32 TagKeg = kel::native_gbuffer::MarkerMagic;
// The low byte is zero because Nop masks that byte off before comparing; in the packet it carries
// the marker's kind.
constexpr u32 TagKel = 0x4B454C00;

u64 DcbAddress(std::span<const u32> span) {
    return reinterpret_cast<u64>(span.data());
}

// The host debug scope of a graphics-ring draw or dispatch. Two words, so that it travels in
// registers: every draw packet builds one and nearly always drops it unused.
auto GfxScope(const u32* header, const char* what) {
    // Both values are captured by copy, and the string is built when the scope calls the lambda,
    // not when the lambda is made.
    return [=] { return fmt::format("gfx:{}:{}", fmt::ptr(header), what); };
}

// Memory the ring writes a dword at a time may be polled meanwhile by the game's threads, and the
// display buffers' labels, which the ring also writes, are stored atomically by the present
// thread: so each dword goes in with an atomic store of its own, as the GPU's dword writes land.
void StoreDwords(VAddr address, const u32* data, u32 bytes) {
    // std::atomic_ref needs an aligned word, so an odd address or a size that is not whole dwords
    // falls back to a plain copy, which gives no promise about how the bytes land.
    if (address % alignof(u32) != 0 || bytes % sizeof(u32) != 0) {
        std::memcpy(reinterpret_cast<void*>(address), data, bytes);
        return;
    }
    u32* const words = reinterpret_cast<u32*>(address);
    for (u32 i = 0; i < bytes / sizeof(u32); ++i) {
        // Release order makes the data stored before a label visible to a thread that reads the
        // label with acquire order, and keeps the dwords of one packet in sequence for such a
        // reader.
        std::atomic_ref<u32>{words[i]}.store(data[i], std::memory_order_release);
    }
}

// Decides both whether a packet may open a batch and whether a follower may join it. Fills, GDS
// transfers and skipped destinations answer no, which ends the run and leaves that packet to the
// walk.
bool IsBatchableDma(const PM4DmaData* dma) {
    return dma->dst_addr_lo != SkippedDmaDestination && !dma->das && IsMemory(dma->src_sel) &&
           IsMemory(dma->dst_sel);
}

// Dropped packets are logged once per kind, so a stream that repeats one cannot flood the log.
std::atomic<bool> g_logged_reg_overflow{false};
std::atomic<bool> g_logged_cs_overflow{false};
std::atomic<bool> g_logged_short_sample{false};
std::atomic<bool> g_logged_deep_ib{false};
std::atomic<bool> g_logged_missing_hint{false};
// Shared by the constant and the graphics walk: whichever meets a bad type first uses up the
// message for both, while refused_packets goes on counting.
std::atomic<bool> g_logged_bad_type{false};

// Colour and depth setup sequences carry their extent in a NOP behind the registers; a sequence
// without one leaves the extent unknown (0).
bool HintPresent(bool present) {
    // exchange returns the previous value, so one caller logs even if several threads get here
    // together. The answer returned does not depend on the logging.
    if (!present && !g_logged_missing_hint.exchange(true)) {
        LOG_WARNING(Render, "NOP hint is missing in CB or DB setup sequence");
    }
    return present;
}

// The largest indirect-argument range a draw or dispatch reads: `count` records of `record` bytes,
// `stride` apart.
u64 IndirectArgsBytes(u32 count, u32 stride, u32 record) {
    // The last record needs just its own size, not a full stride: 3 records of 20 bytes at stride
    // 32 span 2 * 32 + 20 = 84 bytes. Zero is handled apart because count - 1 would wrap, and the
    // product is formed in 64 bits so that large counts cannot overflow.
    return count == 0 ? 0 : u64{count - 1} * stride + record;
}

// Copies `count` register words from a packet into the register file. Nearly every SET packet of
// a draw carries a few words (a descriptor, a program's address): up to sixteen are copied in line,
// sixteen bytes at a time with the last piece overlapping the one before, where the library's copy
// would cost a call. The packet and the register file never overlap.
[[gnu::always_inline]] inline void CopyRegisterWords(u32* dst, const u32* src, u32 count) {
    if (count >= 4 && count <= 16) [[likely]] {
        const auto piece = [&](u32 word) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + word),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + word)));
        };
        // Stops before the last piece, which is placed from the end instead. For 10 words the loop
        // copies from 0 and 4 and the tail copies words 6 to 9, overlapping two; for exactly 4 the
        // loop does nothing and the tail copies from 0. Nothing past `count` is read or written.
        for (u32 i = 0; i + 4 < count; i += 4) {
            piece(i);
        }
        piece(count - 4);
        return;
    }
    if (count < 4) {
        // The two bits of the count choose the moves: 3 copies a pair and then word 2, 2 the pair
        // alone, 1 just word 0, and 0 nothing.
        if (count & 2) {
            u64 pair;
            std::memcpy(&pair, src, sizeof(pair));
            std::memcpy(dst, &pair, sizeof(pair));
        }
        if (count & 1) {
            dst[count - 1] = src[count - 1];
        }
        return;
    }
    // More than sixteen words, where the cost of a call no longer matters.
    std::memcpy(dst, src, count * sizeof(u32));
}

} // namespace

// Stores a SET packet's values from base plus the packet's offset. A packet that does not fit is
// dropped whole, so the register file never holds half of one. With track_changes set, differences
// from the old contents are recorded first.
void Liverpool::SetRegisters(const PM4CmdSetData* packet, u32 base, u32 num_values,
                             bool track_changes) {
    const u32 reg = base + packet->reg_offset;
    // The sum is widened to 64 bits so that a huge count cannot wrap round and pass the test.
    // Ending exactly at NumRegs is allowed.
    if (reg + u64{num_values} > Regs::NumRegs) {
        if (!g_logged_reg_overflow.exchange(true)) {
            LOG_ERROR(Render, "SET packet for registers {:#x}+{} runs past the register file; dropped",
                      reg, num_values);
        }
        return;
    }
    u32* const dst = &regs.reg_array[reg];
    // The comparison has to come before the copy, which overwrites the old values. Packets that
    // repeat what is already set, the cheap case, stop at the memcmp.
    if (track_changes && std::memcmp(dst, packet->data, num_values * sizeof(u32)) != 0) {
        // Counts packets that changed something, not registers: one packet that alters five
        // registers adds 1.
        ++context_reg_changes;
        if (note_changed_regs) {
            for (u32 i = 0; i < num_values; ++i) {
                if (dst[i] != packet->data[i]) {
                    // The list has a fixed size but the count below runs on past it, so a count
                    // larger than the array tells the reader that the list is incomplete.
                    if (num_changed_regs < changed_regs.size()) {
                        changed_regs[num_changed_regs] = reg + i;
                    }
                    ++num_changed_regs;
                }
            }
        }
    }
    CopyRegisterWords(dst, packet->data, num_values);
}

// The packet's starting offset picks the destination: inside the compute window the values go to
// the program of queue qid, otherwise to the shared register file. It is forced inline because the
// graphics loop runs it for each SetShReg packet.
[[gnu::always_inline]] inline void Liverpool::StoreShRegisters(const PM4CmdSetData* packet,
                                                              u32 num_values, u32 qid) {
    const u32 offset = packet->reg_offset;
    if (offset >= ComputeWindowStart && offset < ComputeWindowStart + ComputeWindowRegs)
        [[unlikely]] {
        // Index of the first word within ComputeProgram: offset 0x20C gives word 12.
        const u32 first = offset - ComputeWindowStart;
        // A longer packet would write over whatever follows cs_state in the queue's entry, so it
        // is dropped whole rather than cut.
        if (first + u64{num_values} > ComputeWindowRegs) {
            if (!g_logged_cs_overflow.exchange(true)) {
                LOG_ERROR(Render,
                          "SET_SH_REG for compute register {:#x}+{} runs past the compute program; "
                          "dropped",
                          offset, num_values);
            }
            return;
        }
        auto* cs = reinterpret_cast<u32*>(&mapped_queues[qid].cs_state);
        std::memcpy(cs + first, packet->data, num_values * sizeof(u32));
        return;
    }
    // Counts packets aimed at the register file, including one that is refused just below. Writes
    // into the compute window have already returned and are not counted.
    ++sh_reg_writes;
    const u32 reg = ShRegBase + offset;
    if (reg + u64{num_values} > Regs::NumRegs) [[unlikely]] {
        // Refused and logged there.
        SetRegisters(packet, ShRegBase, num_values, false);
        return;
    }
    CopyRegisterWords(&regs.reg_array[reg], packet->data, num_values);
}

// Out-of-line form of the store above, for a caller that names its own queue and does not need the
// inlined copy.
void Liverpool::SetShRegisters(const PM4CmdSetData* packet, u32 num_values, u32 qid) {
    StoreShRegisters(packet, num_values, qid);
}

// Called after a context SET has been stored, to remember the extent that belongs to a colour slot
// or to the depth buffer. The register the packet starts at says which slot is meant, and the
// number of values says where its hint would lie. Packets that start at other registers change no
// extent.
void Liverpool::NoteExtentHints(const PM4CmdSetData* packet, u32 reg,
                                size_t data_words_available) {
    // The PM4 count field is one less than the body length, and the body starts with the register
    // offset, so c is the number of values and data[c] is the first word behind the packet. With c
    // = 11 the NOP header is data[11] and the extent data[12].
    const u32 c = packet->header.count;
    // The hint is read ahead, behind the packet's own values; a buffer that ends first has no hint,
    // which is reported as a missing one instead of reading past its end.
    const auto hint_at = [&](u32 index) {
        return index + 1 < data_words_available && packet->data[index] == NopHintHeader;
    };
    // Eight colour slots lie 15 registers apart, and the last start of interest is 7 into the
    // final slot: 0xA318 + 112 = 0xA388. The counter also rises for starts inside this range that
    // match no slot below.
    if (reg >= 0xA318 && reg <= 0xA318 + 15 * 7 + 7) {
        ++extent_writes;
    } else if (reg == 0xA010) {
        ++extent_writes;
    } else {
        return;
    }
    // Finds the slot from the starting register: 0xA336 is 0xA318 + 30, so k = 2, and 0xA33D is
    // the same slot's register 7.
    for (u32 k = 0; k < 8; ++k) {
        const u32 base = 0xA318 + 15 * k;
        if (reg == base) {
            // These three lengths are the ones followed by a hint. Another length starting at the
            // slot's base sets up the slot without one, so the old extent is cleared to unknown
            // instead of being left to describe a different target.
            if (c == 11 || c == 13 || c == 14) {
                last_cb_extent[k].raw = HintPresent(hint_at(c)) ? packet->data[c + 1] : 0;
            } else {
                last_cb_extent[k].raw = 0;
            }
            return;
        }
        if (reg == base + 7) {
            // A write starting at register 7 with another length leaves the slot's remembered
            // extent alone, unlike a write starting at the base.
            if (c == 4) {
                last_cb_extent[k].raw = HintPresent(hint_at(4)) ? packet->data[5] : 0;
            }
            return;
        }
    }
    if (reg == 0xA010) {
        // The depth hint is not directly behind the packet: with 8 values, data[8] to data[19] are
        // twelve words of following packets, the NOP header is data[20] and the extent data[21].
        if (c == 8) {
            last_db_extent.raw = HintPresent(hint_at(20)) ? packet->data[21] : 0;
        } else {
            last_db_extent.raw = 0;
        }
    }
}

// Writes from the thread that runs the ring, going through the memory manager's backing instead of
// the guest address. The cache invalidation and the write sit in one lambda so that both happen
// between the notices.
void Liverpool::GpuThreadWrite(VAddr address, const void* data, u32 size) {
    // Callers have checked the range; a mapping that went away since is a write that is lost.
    bool written = false;
    WriteBetweenNotices(rasterizer.get(), address, size, [&] {
        // The backing never faults, so the caches hear of the write as from a write fault: GPU
        // bytes of the pages come back first, and copies of them are uploaded again when used.
        if (rasterizer) {
            rasterizer->InvalidateMemory(address, size, true);
        }
        written = Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(address, data,
                                                                                     size);
    });
    // Recorded only on success: after a lost write the memory does not hold these bytes, and
    // noting them would claim that it does.
    if (written) {
        NoteCpWrite(address, data, size);
    }
}

// Serves two events: a streamout flush and the occlusion counter dump. packet_words is the whole
// packet with its header, needed because the short form of the packet carries no address.
void Liverpool::EventWrite(const PM4CmdEventWrite* packet, size_t packet_words) {
    LOG_DEBUG(Render, "Encountered EventWrite: event_type = {}, event_index = {}",
              static_cast<u32>(packet->event_type), static_cast<u32>(packet->event_index));
    if (packet->event_type == EventType::SoVgtStreamoutFlush) {
        // Set at once, in the same register file that WaitRegMem tests its condition against.
        regs.cp_strmout_cntl.offset_update_done = 1;
    }
    if (packet->event_index == EventIndex::ZpassDone &&
        packet->event_type == EventType::PixelPipeStatDump) {
        // Checked here because the general length check has to let the short form through; reading
        // Address() from it would take words of the next packet.
        if (packet_words < Words<PM4CmdEventWrite>) {
            if (!g_logged_short_sample.exchange(true)) {
                LOG_ERROR(Render, "EVENT_WRITE sample of {} dwords has no address; dropped",
                          packet_words);
            }
            return;
        }
        const VAddr address = packet->Address();
        // Each counter pair takes 16 bytes, so 8 pairs cover 128 bytes.
        const u64 bytes = u64{16} * num_counter_pairs;
        if (!GuestRange(PM4ItOpcode::EventWrite, address, bytes)) {
            return;
        }
        // Without a rasterizer the emulated counters are still written, so that a game polling the
        // slot sees a result.
        auto result = Vulkan::OcclusionDumpResult::Emulated;
        if (rasterizer) {
            result = rasterizer->OcclusionDump(address, num_counter_pairs);
        }
        // A dump that also closes an open query writes the slot before the address as well.
        if (result == Vulkan::OcclusionDumpResult::EmulatedWithBegin &&
            !GuestRange(PM4ItOpcode::EventWrite, address - 8, bytes)) {
            // The dump is given up as a whole: the slot at the address itself is not written
            // either, although its own range passed.
            return;
        }
        const auto write_at = [&](VAddr at) {
            WriteBetweenNotices(rasterizer.get(), at, bytes,
                                [&] { WriteEmulatedOcclusionCounters(at); });
        };
        // The begin values sit 8 bytes before the end values. For a dump at 0x1008 the first pass
        // starts at 0x1000 and the second at 0x1008, both with the same length.
        if (result == Vulkan::OcclusionDumpResult::EmulatedWithBegin) {
            write_at(address - 8);
        }
        // For Counted nothing is written here; the rasterizer has taken charge of the result.
        if (result != Vulkan::OcclusionDumpResult::Counted) {
            write_at(address);
        }
    }
}

// Signals the end of the work before it, by a memory write, an interrupt or both. The selectors
// are validated first, then the rasterizer is offered the signal to carry out later, and if it
// declines the signal is given at once on this thread. A refused packet writes nothing and raises
// nothing.
void Liverpool::EventWriteEop(const PM4CmdEventWriteEop* eop) {
    // Comes before the checks, so the rasterizer hears of the fence even when the packet is then
    // refused.
    if (rasterizer) {
        rasterizer->OnFence();
    }
    // Compared as plain numbers, because a packet's bits can hold values that the enums do not
    // name.
    const u32 data_sel = static_cast<u32>(eop->data_sel);
    const u32 int_sel = static_cast<u32>(eop->int_sel);
    if (data_sel > static_cast<u32>(DataSelect::PerfCounter)) {
        RefusePacket(PM4ItOpcode::EventWriteEop, "data_sel", data_sel);
        return;
    }
    // An interrupt-only packet that also asks for data contradicts itself and is refused along
    // with the undefined selectors.
    if (int_sel > static_cast<u32>(InterruptSelect::IrqWhenWriteConfirm) ||
        (eop->int_sel == InterruptSelect::IrqOnly && eop->data_sel != DataSelect::None)) {
        RefusePacket(PM4ItOpcode::EventWriteEop, "int_sel", int_sel);
        return;
    }
    // A fence aimed outside guest memory loses its write but keeps its interrupt: the work before
    // it did finish, and a thread waiting on the event must not wait for ever.
    PM4CmdEventWriteEop fence = *eop;
    if (!GuestRange(PM4ItOpcode::EventWriteEop, fence.Address(), fence.WriteSize())) {
        fence.data_sel = DataSelect::None;
    }
    const PM4CmdEventWriteEop* const packet = &fence;
    // Taken from the adjusted copy, so it reflects a data_sel that was just changed to None.
    const u32 size = packet->WriteSize();
    if (rasterizer && (size > 0 || packet->int_sel != InterruptSelect::None)) {
        // Filled in just for the two selectors whose data comes from the packet; for the others
        // the rasterizer is told that no value is known. For 64-bit data this is the low half
        // alone.
        std::optional<u32> value;
        if (packet->data_sel == DataSelect::Data32Low || packet->data_sel == DataSelect::Data64) {
            value = packet->data_lo;
        }
        // `packet` points at a local that is gone when this function returns, while the deferred
        // callback may run later; it therefore captures the fence by value.
        const PM4CmdEventWriteEop copy = *packet;
        const bool deferred = rasterizer->DeferUnifiedFence(
            packet->Address(), size, value, packet->int_sel != InterruptSelect::None, [copy] {
                copy.SignalFence(
                    [](VAddr address, const void* data, u32 bytes) {
                        Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(
                            address, data, bytes);
                    },
                    [] {
                        Common::Singleton<Platform::IrqController>::Instance()->Signal(
                            Platform::InterruptId::GfxEop);
                    });
            });
        // The callback now owns both the write and the interrupt. Going on would signal the same
        // fence a second time.
        if (deferred) {
            return;
        }
    }
    packet->SignalFence(
        [this](VAddr address, const void* data, u32 bytes) { GpuThreadWrite(address, data, bytes); },
        [] {
            Common::Singleton<Platform::IrqController>::Instance()->Signal(
                Platform::InterruptId::GfxEop);
        });
}

// Writes one dword when the shader work before it is done: a value from the packet, or a word read
// from GDS. No interrupt is involved in either form.
void Liverpool::EventWriteEos(const PM4CmdEventWriteEos* packet) {
    if (rasterizer) {
        rasterizer->OnFence();
    }
    const VAddr address = packet->Address();
    switch (packet->command) {
    case PM4CmdEventWriteEos::Command::SignalFence: {
        if (!GuestRange(PM4ItOpcode::EventWriteEos, address, sizeof(u32))) {
            return;
        }
        const u32 value = packet->DataDWord();
        if (rasterizer &&
            rasterizer->DeferUnifiedFence(address, 4, value, false, [address, value] {
                Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(address, &value,
                                                                                   sizeof(value));
            })) {
            // The value is recorded as a label when the write is accepted for later, which can be
            // before memory holds it. On the immediate path GpuThreadWrite does the noting itself.
            RecordCpLabel(address, &value, sizeof(value));
            return;
        }
        GpuThreadWrite(address, &value, sizeof(value));
        return;
    }
    case PM4CmdEventWriteEos::Command::GdsStore: {
        // Only a one-word store is defined.
        if (packet->size != 1) {
            RefusePacket(PM4ItOpcode::EventWriteEos, "GDS store size", packet->size);
            return;
        }
        // Without a rasterizer there is no GDS to read, so the destination keeps its old contents.
        if (!rasterizer || !GuestRange(PM4ItOpcode::EventWriteEos, address, sizeof(u32))) {
            return;
        }
        // GPU work recorded earlier may still be producing the GDS word, so it has to be finished
        // before the word is read on this thread. Reading first could return a stale value.
        rasterizer->Finish();
        const u32 value = rasterizer->ReadDataFromGds(packet->gds_index);
        WriteBetweenNotices(rasterizer.get(), address, sizeof(value),
                            [&] { StoreDwords(address, &value, sizeof(value)); });
        NoteCpWrite(address, &value, sizeof(value));
        return;
    }
    default:
        RefusePacket(PM4ItOpcode::EventWriteEos, "command", static_cast<u32>(packet->command));
    }
}

// packet_words counts the whole packet and must be at least the fixed part, or the subtraction
// that yields the payload size would wrap. A packet with three words behind the fixed part writes
// 12 bytes.
void Liverpool::WriteData(const PM4CmdWriteData* packet, size_t packet_words) {
    // Only memory destinations, written word after word, are served.
    if (packet->dst_sel != 2 && packet->dst_sel != 5) {
        RefusePacket(PM4ItOpcode::WriteData, "dst_sel", packet->dst_sel);
        return;
    }
    if (packet->wr_one_addr) {
        RefusePacket(PM4ItOpcode::WriteData, "wr_one_addr", packet->wr_one_addr);
        return;
    }
    // The payload is what the packet holds behind its address, never more.
    const u32 bytes = static_cast<u32>(4 * (packet_words - Words<PM4CmdWriteData>));
    const VAddr address = packet->Address();
    if (!GuestRange(PM4ItOpcode::WriteData, address, bytes)) {
        return;
    }
    // Reached by accepted packets alone, in contrast to the end-of-pipe handlers, which report the
    // fence before they check the packet.
    if (rasterizer) {
        rasterizer->OnFence();
    }
    WriteBetweenNotices(rasterizer.get(), address, bytes,
                        [&] { StoreDwords(address, packet->data, bytes); });
    RecordCpLabel(address, packet->data, bytes);
}

// Runs one transfer by its pair of selectors. The rasterizer is used without a test, so a caller
// must have made sure there is one, as DmaData does. The two flags given to CopyBuffer say whether
// the destination and the source lie in GDS; a GDS side is addressed by its low word alone.
void Liverpool::ExecuteDma(const PM4DmaData* dma) {
    const u32 n = dma->NumBytes();
    if (dma->src_sel == DmaDataSrc::Data && dma->dst_sel == DmaDataDst::Gds) {
        rasterizer->FillBuffer(dma->dst_addr_lo, n, dma->data, true);
    } else if (dma->src_sel == DmaDataSrc::Gds && IsMemory(dma->dst_sel)) {
        rasterizer->CopyBuffer(dma->DstAddress(), dma->src_addr_lo, n, false, true);
    } else if (dma->src_sel == DmaDataSrc::Data && IsMemory(dma->dst_sel)) {
        rasterizer->FillBuffer(dma->DstAddress(), n, dma->data, false);
        const u32 value = dma->data;
        // The fill repeats one dword, but at most its first four bytes are recorded as a label: 64
        // bytes record 4, and 2 bytes record 2.
        RecordCpLabel(dma->DstAddress(), &value, std::min(n, 4u));
    } else if (IsMemory(dma->src_sel) && dma->dst_sel == DmaDataDst::Gds) {
        rasterizer->CopyBuffer(dma->dst_addr_lo, dma->SrcAddress(), n, true, false);
    } else if (IsMemory(dma->src_sel) && IsMemory(dma->dst_sel)) {
        rasterizer->CopyBuffer(dma->DstAddress(), dma->SrcAddress(), n, false, false);
    } else {
        // Both selectors are packed into one number for the report, the source in the upper
        // nibble: source 3 with destination 1 shows as 0x31.
        RefusePacket(PM4ItOpcode::DmaData, "selectors",
                     static_cast<u32>(dma->src_sel) << 4 | static_cast<u32>(dma->dst_sel));
    }
}

// Executes a DMA packet, together with a run of mergeable copies behind it when that works.
// Returns how many words of `following` were used up, which the caller must step over in addition
// to this packet; 0 means that the followers are still to be executed.
size_t Liverpool::DmaData(const PM4DmaData* dma, std::span<const u32> following) {
    if (dma->dst_addr_lo == SkippedDmaDestination || !rasterizer) {
        return 0;
    }
    if (dma->das) {
        RefusePacket(PM4ItOpcode::DmaData, "das", dma->das);
        return 0;
    }
    if (!IsBatchableDma(dma)) {
        ExecuteDma(dma);
        return 0;
    }
    // A run of memory-to-memory copies goes to the rasterizer as one batch.
    std::vector<Vulkan::Rasterizer::HostCopy> copies;
    copies.push_back({dma->DstAddress(), dma->SrcAddress(), dma->NumBytes()});
    size_t absorbed_words = 0;
    u32 absorbed_packets = 0;
    std::span<const u32> rest = following;
    while (copies.size() <= MaxDmaBatch && !rest.empty()) {
        const PM4Header header{rest[0]};
        if (header.type != 3 || header.type3.opcode != PM4ItOpcode::DmaData) {
            break;
        }
        // A follower that is cut off or too short is left in place; the walk reaches it next and
        // applies its own checks.
        const size_t words = header.type3.NumWords() + 1;
        if (words > rest.size() || words < sizeof(PM4DmaData) / 4) {
            break;
        }
        const auto* next = As<PM4DmaData>(rest.data());
        if (!IsBatchableDma(next)) {
            break;
        }
        copies.push_back({next->DstAddress(), next->SrcAddress(), next->NumBytes()});
        // Lengths come from the headers: two followers of seven words each make 14 words to skip.
        absorbed_words += words;
        ++absorbed_packets;
        rest = rest.subspan(words);
    }
    // A lone copy, or a batch the rasterizer turns down, falls through to the single path. Then
    // the first copy alone runs here and the collected followers are met again by the walk, so a
    // batch that returns false must not have been partly carried out.
    if (copies.size() > 1 && rasterizer->CopyBufferHostBatch(copies)) {
        // The walk steps over the absorbed packets without seeing them, so they are counted here.
        // The first was counted when the walk reached it.
        CountPackets(absorbed_packets);
        return absorbed_words;
    }
    ExecuteDma(dma);
    return 0;
}

// Recognises markers that travel in the payload of a NOP, by the tag in the first word and the
// number of payload words. A payload that matches none has no effect.
void Liverpool::Nop(const PM4CmdNop* packet, u32 payload_words) {
    // A single payload word carries no marker.
    if (payload_words <= 1) {
        return;
    }
    const u32 w = packet->data_block[0];
    // Clears the low byte, so one comparison covers a tag whatever kind its low byte holds: TagKel
    // + 3 compares equal to TagKel.
    const u32 tag = w & ~0xFFu;
    if (payload_words == 3 && (tag == TagKeh || tag == TagKeg)) {
        // No batch is ever prepared, so every marker's range is a mismatch.
        if (!rasterizer) {
            return;
        }
        if (tag == kel::native_shadow::MarkerMagic) {
            // Runs for each shadow marker, before the lookup and whatever the lookup finds; the
            // other marker kind has no such step.
            rasterizer->NativeShadowLearnEnd();
            if (!kel::native_shadow::Find(reinterpret_cast<const u32*>(packet))) {
                kel::native_shadow::NoteRange(kel::native_shadow::Reason::Mismatch, 0);
            }
        } else if (!kel::native_gbuffer::Find(reinterpret_cast<const u32*>(packet))) {
            kel::native_gbuffer::NoteRange(kel::native_gbuffer::Reason::Mismatch, 0);
        }
        return;
    }
    if (tag == TagKel) {
        // Only the full nine-word marker carries a material; kind 5 is not counted.
        if (payload_words == 9 && (w & 0xFF) != 5) {
            Vulkan::EngineMarker(&packet->data_block[0]);
        }
        return;
    }
    // Compared as the whole word, low byte included, unlike the tags above.
    if (w == PM4CmdNop::PayloadType::PatchedFlip) {
        Common::Singleton<Platform::IrqController>::Instance()->Signal(Platform::InterruptId::GfxFlip);
    }
}

// Raises a 64-bit semaphore in guest memory: the write form sets it to 1 whatever it held, the
// other form adds 1. It does not wait, so the walk can call it directly.
void Liverpool::SignalSemaphore(const PM4CmdMemSemaphore* packet) {
    const VAddr address = packet->Address();
    if (!GuestRange(PM4ItOpcode::MemSemaphore, address, sizeof(u64))) {
        return;
    }
    // The game's threads may change the same word meanwhile, so it is accessed atomically; a plain
    // read and write could lose an increment of theirs.
    auto sem = GuestWord<u64>(address);
    WriteBetweenNotices(rasterizer.get(), address, 8, [&] {
        if (packet->signal_type == PM4CmdMemSemaphore::SignalType::Write) {
            sem.store(1);
        } else {
            sem.fetch_add(1);
        }
    });
    // Follows the finished write, so whoever reacts to the note finds the new value in memory.
    VideoCore::NoteHostWrite();
}

// Takes one unit, for example 3 to 2. The caller must have checked the range and seen a value
// above zero: neither is tested here, and subtracting from 0 would wrap round.
void Liverpool::ConsumeSemaphore(const PM4CmdMemSemaphore* packet) {
    const VAddr address = packet->Address();
    WriteBetweenNotices(rasterizer.get(), address, 8,
                        [&] { GuestWord<u64>(address).fetch_sub(1); });
    VideoCore::NoteHostWrite();
}

// Coroutine over a constant-engine buffer. It runs until a counter wait cannot pass, yields there,
// and goes on when the graphics walk resumes it. Nested buffers run as coroutines of their own at
// a greater depth and share the same constant RAM and counters.
Liverpool::Task Liverpool::ProcessCeUpdate(std::span<const u32> ccb, u32 ib_depth) {
    while (!ccb.empty()) {
        ProcessCommands();
        CountPackets(1);
        const PM4Header header{ccb[0]};
        // Words behind the header, so the whole packet is count + 1 words.
        const u32 count = header.type3.NumWords();
        if (header.type != 3) {
            // Only type-3 packets are defined for this engine; the count field still steps over
            // the packet.
            ++refused_packets;
            if (!g_logged_bad_type.exchange(true)) {
                LOG_WARNING(Render, "Invalid PM4 type {}", static_cast<u32>(header.type));
            }
            ccb = NextPacket(ccb, count + 1);
            continue;
        }
        // A packet that claims more than is left ends this stream; there is no trustworthy place
        // to go on from.
        if (count + size_t{1} > ccb.size()) {
            ccb = NextPacket(ccb, count + 1);
            break;
        }
        // Lets the cases below read the fixed fields of their packet. A packet that is too short
        // for its opcode is stepped over and the stream continues.
        if (TooShort(Stream::Constant, header.type3.opcode, count + size_t{1})) {
            ccb = NextPacket(ccb, count + 1);
            continue;
        }
        switch (header.type3.opcode) {
        case PM4ItOpcode::Nop:
            break;
        case PM4ItOpcode::IndirectBufferConst: {
            const auto* ib = As<PM4CmdIndirectBuffer>(ccb.data());
            if (NestsTooDeep(ib_depth, g_logged_deep_ib, "constant-engine") ||
                !GuestRange(PM4ItOpcode::IndirectBufferConst, ib->Address(),
                            u64{ib->ib_size} * sizeof(u32))) {
                break;
            }
            NestedTask task{ProcessCeUpdate({ib->Pointer(), ib->ib_size}, ib_depth + 1).handle};
            task.handle.resume();
            // The inner coroutine cannot suspend this one by itself, so each of its yields is
            // passed on outward. It is resumed again before the packets behind the nested buffer
            // are looked at.
            while (!task.handle.done()) {
                co_yield {};
                task.handle.resume();
            }
            break;
        }
        case PM4ItOpcode::WriteConstRam: {
            const auto* write = As<PM4WriteConstRam>(ccb.data());
            const u64 offset = write->offset;
            // The body holds the offset and then the data, so count = 5 means four data words, 16
            // bytes. The copy below is cut at the end of constant RAM, and an offset past the end
            // copies nothing.
            const u64 bytes = u64{count - 1} * 4;
            // Never past the end of constant RAM.
            const u64 fit = offset < ConstantRamSize ? std::min<u64>(bytes, ConstantRamSize - offset) : 0;
            std::memcpy(cblock.constants_heap.data() + offset, write->data, fit);
            break;
        }
        case PM4ItOpcode::DumpConstRam: {
            const auto* dump = As<PM4DumpConstRam>(ccb.data());
            const u64 offset = dump->offset;
            const u64 bytes = u64{dump->num_dw} * 4;
            const u64 fit = offset < ConstantRamSize ? std::min<u64>(bytes, ConstantRamSize - offset) : 0;
            // The range is checked for the clamped size, the bytes that are really written, not
            // for what the packet asks.
            if (!GuestRange(PM4ItOpcode::DumpConstRam, dump->Address(), fit)) {
                break;
            }
            WriteBetweenNotices(rasterizer.get(), dump->Address(), fit, [&] {
                std::memcpy(reinterpret_cast<void*>(dump->Address()),
                            cblock.constants_heap.data() + offset, fit);
            });
            break;
        }
        case PM4ItOpcode::IncrementCeCounter:
            // Raised after the constant writes and dumps that precede it in the stream, which is
            // what lets a graphics packet waiting on this counter rely on them.
            ++cblock.ce_count;
            break;
        case PM4ItOpcode::WaitOnDeCounterDiff: {
            // A packet without its difference word has nothing to wait for.
            const u32 diff = count >= 1 ? ccb[1] : ~0u;
            // Tested again after each resumption, because the graphics walk advances de_count
            // while this coroutine is suspended.
            while (cblock.de_count - cblock.ce_count >= diff) {
                if (rasterizer) {
                    // Drained before the thread is given up, as at the graphics walk's waits. The
                    // nested-buffer loop above needs no drain of its own, since the wait it passes
                    // on has already done it.
                    rasterizer->DrainDrawPipe(0x103);
                }
                co_yield {};
            }
            break;
        }
        default:
            RefusePacket(header.type3.opcode, "count", count);
        }
        ccb = NextPacket(ccb, count + 1);
    }
}

// Executes packets until the buffer ends or one that may wait is at the front. In the second case
// the packet has been checked, counted and announced but not executed: `rest` still starts at it
// and `header` is the header that was checked. At the end of the buffer the returned header is
// empty.
Liverpool::GraphicsRun Liverpool::RunGraphicsPackets(std::span<const u32> dcb, bool native,
                                                     bool prefetch_commands) {
    while (!dcb.empty()) {
        // Posted work is served between packets; the common case, none, costs no call.
        if (num_commands.load(std::memory_order_relaxed) != 0) {
            ProcessCommands();
        }
        CountPackets(1);
        // The line fetched lies 512 bytes, or 128 words, ahead; the size test keeps that address
        // inside the buffer.
        if (prefetch_commands && dcb.size() > 128) {
            __builtin_prefetch(reinterpret_cast<const u8*>(dcb.data()) + 512);
        }
        const u32* const header_ptr = dcb.data();
        const PM4Header header{dcb[0]};
        const u32 count = header.type3.NumWords();
        if (header.type != 3) [[unlikely]] {
            // A type-2 packet is a one-word filler whose count field means nothing, so it is
            // stepped over by itself.
            if (header.type == 2) {
                dcb = NextPacket(dcb, 1);
                continue;
            }
            // Type-0 register writes and type-1 packets are not served; their count field still
            // steps over them.
            ++refused_packets;
            if (!g_logged_bad_type.exchange(true)) {
                LOG_WARNING(Render, "Unimplemented PM4 type {}, base reg: {}, size: {}",
                            static_cast<u32>(header.type), static_cast<u32>(header.type0.base),
                            header.type0.NumWords());
            }
            dcb = NextPacket(dcb, count + 1);
            continue;
        }
        const PM4ItOpcode opcode = header.type3.opcode;
        // A packet claiming more words than the buffer holds ends the walk before any handler
        // reads past the end.
        if (count + size_t{1} > dcb.size()) {
            // The rest returned from here has to be empty, since ProcessGraphics takes a non-empty
            // rest for a packet that is waiting to be executed.
            dcb = NextPacket(dcb, count + 1);
            break;
        }
        if (TooShort(Stream::Graphics, opcode, count + size_t{1})) {
            dcb = NextPacket(dcb, count + 1);
            continue;
        }
        if (native) {
            // Done before the packet has any effect, so that recording tied to this packet is
            // finished by the time it is interpreted.
            kel::native_passes::WaitRecordedAt(header_ptr);
            if (opcode == PM4ItOpcode::DrawIndex2 || opcode == PM4ItOpcode::DrawIndexAuto ||
                opcode == PM4ItOpcode::DrawIndexIndirect ||
                opcode == PM4ItOpcode::DispatchDirect) {
                // No segment is ever recorded, so the packet is always interpreted below.
                kel::native_passes::Claim(header_ptr);
            }
        }
        // Runs for each type-3 packet that passed the length checks, the ones handed back as
        // waiting included, so ProcessGraphics does not repeat it.
        if (rasterizer) {
            rasterizer->BeforeDrawPipePacket(static_cast<u32>(opcode), header_ptr, count + 1, -1);
        }

        switch (opcode) {
        case PM4ItOpcode::Nop:
            Nop(As<PM4CmdNop>(header_ptr), count);
            break;
        case PM4ItOpcode::SetConfigReg:
        case PM4ItOpcode::SetContextReg:
        case PM4ItOpcode::SetUconfigReg: {
            const auto* set = As<PM4CmdSetData>(header_ptr);
            const u32 base = opcode == PM4ItOpcode::SetConfigReg    ? ConfigRegBase
                             : opcode == PM4ItOpcode::SetContextReg ? ContextRegBase
                                                                     : UconfigRegBase;
            // The body is the register offset followed by the values: count = 5 stores four
            // registers.
            SetRegisters(set, base, count - 1, true);
            if (opcode == PM4ItOpcode::SetContextReg) {
                // The available size is counted from the first value, which lies behind the header
                // and the offset word. It reaches to the end of the buffer, not of the packet,
                // because the hint is in a later packet.
                NoteExtentHints(set, base + set->reg_offset, dcb.size() - 2);
            }
            break;
        }
        case PM4ItOpcode::SetShReg:
            StoreShRegisters(As<PM4CmdSetData>(header_ptr), count - 1, GfxQueueId);
            break;
        case PM4ItOpcode::IndexType:
            regs.index_buffer_type.raw = As<PM4CmdDrawIndexType>(header_ptr)->raw;
            break;
        case PM4ItOpcode::IndexBase: {
            const auto* base = As<PM4CmdDrawIndexBase>(header_ptr);
            regs.index_base_address.base_addr_lo = base->addr_lo;
            // Only eight high bits are kept, which with the 32 low bits makes a 40-bit address.
            // DrawIndex2 masks its own base the same way.
            regs.index_base_address.base_addr_hi = base->addr_hi & 0xFF;
            break;
        }
        case PM4ItOpcode::IndexBufferSize:
            regs.num_indices = As<PM4CmdDrawIndexBufferSize>(header_ptr)->num_indices;
            break;
        case PM4ItOpcode::NumInstances:
            regs.num_instances.num_instances = As<PM4CmdDrawNumInstances>(header_ptr)->num_instances;
            break;
        case PM4ItOpcode::DrawIndex2: {
            const auto* draw = As<PM4CmdDrawIndex2>(header_ptr);
            regs.max_index_size = draw->max_size;
            regs.index_base_address.base_addr_lo = draw->index_base_lo;
            regs.index_base_address.base_addr_hi = draw->index_base_hi & 0xFF;
            regs.num_indices = draw->index_count;
            regs.draw_initiator = draw->draw_initiator;
            if (rasterizer) {
                const std::span<const u32> following = dcb.subspan(count + 1);
                BeginScoutDraw(header_ptr);
                size_t consumed;
                {
                    MarkerScope scope{rasterizer.get(), GfxScope(header_ptr, "DrawIndex2")};
                    // Draw may take packets behind this one into the same batch and returns how
                    // many words of `following` it used. The registers must be set beforehand,
                    // since the packet itself is not passed.
                    consumed = rasterizer->Draw(true, 0, following, DrawBatchBudget);
                }
                EndScoutDraw();
                if (consumed != 0) {
                    // The absorbed packets are not executed again, but they are walked once more
                    // to count them and to tell the scout of their draws.
                    std::span<const u32> walk = following.first(std::min(consumed, following.size()));
                    size_t walked = 0;
                    while (walked < consumed && !walk.empty()) {
                        const PM4Header next{walk[0]};
                        const size_t words = next.type == 3 ? next.type3.NumWords() + 1 : 1;
                        if (next.type == 3 && next.type3.opcode == PM4ItOpcode::DrawIndex2) {
                            // An empty pair: the draw has already been made within the batch, and
                            // this merely keeps the scout's sequence of draws in step with the
                            // stream.
                            BeginScoutDraw(walk.data());
                            EndScoutDraw();
                        }
                        CountPackets(1);
                        walked += words;
                        walk = NextPacket(walk, words);
                    }
                    // The batch must end on a packet boundary; otherwise the next step would
                    // decode the middle of a packet as a header.
                    ASSERT(walked == consumed);
                    // Steps over the absorbed words here, and the common step at the end of the
                    // loop adds this packet's own: a 6-word draw that absorbed 10 words advances
                    // 16 in total.
                    dcb = NextPacket(dcb, consumed);
                }
            }
            break;
        }
        // Draws from the index base left by an earlier packet, starting index_offset into it; the
        // packet has no address of its own.
        case PM4ItOpcode::DrawIndexOffset2: {
            const auto* draw = As<PM4CmdDrawIndexOffset2>(header_ptr);
            regs.max_index_size = draw->max_size;
            regs.num_indices = draw->index_count;
            regs.draw_initiator = draw->draw_initiator;
            if (rasterizer) {
                BeginScoutDraw(header_ptr);
                {
                    MarkerScope scope{rasterizer.get(), GfxScope(header_ptr, "DrawIndexOffset2")};
                    rasterizer->Draw(true, draw->index_offset, {}, 0);
                }
                EndScoutDraw();
            }
            break;
        }
        case PM4ItOpcode::DrawIndexAuto: {
            const auto* draw = As<PM4CmdDrawIndexAuto>(header_ptr);
            regs.num_indices = draw->index_count;
            regs.draw_initiator = draw->draw_initiator;
            if (rasterizer) {
                BeginScoutDraw(header_ptr);
                {
                    MarkerScope scope{rasterizer.get(), GfxScope(header_ptr, "DrawIndexAuto")};
                    rasterizer->Draw(false, 0, {}, 0);
                }
                EndScoutDraw();
            }
            break;
        }
        case PM4ItOpcode::IndirectBuffer:
        case PM4ItOpcode::Rewind:
        case PM4ItOpcode::MemSemaphore:
        case PM4ItOpcode::WaitRegMem:
        case PM4ItOpcode::WaitOnCeCounter:
            // The walk itself executes a packet that may wait, by the header the checks above
            // read: the game may write the buffer meanwhile.
            return {dcb, header};
        default:
            // The helper returns the span already advanced past the packet, so the loop goes on
            // without the common step, which would skip one packet too many.
            dcb = ExecuteOtherGraphicsPacket(dcb, opcode, count);
            continue;
        }
        dcb = NextPacket(dcb, count + 1);
    }
    return {dcb, {}};
}

// Out of line, so that the registers of the packet loop are not spent on these packets' handlers.
[[gnu::noinline]] std::span<const u32> Liverpool::ExecuteOtherGraphicsPacket(
    std::span<const u32> dcb, PM4ItOpcode opcode, u32 count) {
    // Each path out of this function returns the span behind the packet, plus whatever the packet
    // skips or absorbs.
    const u32* const header_ptr = dcb.data();
    switch (opcode) {
    case PM4ItOpcode::ClearState:
        regs.SetDefaults();
        ++context_reg_changes;
        num_changed_regs = 33;
        break;
    case PM4ItOpcode::SetBase: {
        const auto* set_base = As<PM4CmdSetBase>(header_ptr);
        if (set_base->base_index != PM4CmdSetBase::BaseIndex::DrawIndexIndirPatchTable) {
            RefusePacket(opcode, "base_index", static_cast<u32>(set_base->base_index));
            break;
        }
        // Kept for the indirect draws and dispatches that follow, whose packets carry just an
        // offset from this address.
        indirect_args_addr = set_base->Address();
        break;
    }
    // Accepted without effect, so that they are not reported as refused packets.
    case PM4ItOpcode::ContextControl:
    case PM4ItOpcode::PfpSyncMe:
    case PM4ItOpcode::AcquireMem:
        break;
    case PM4ItOpcode::SetPredication:
        LOG_WARNING(Render, "Unimplemented IT_SET_PREDICATION");
        break;
    case PM4ItOpcode::CondExec: {
        const auto* cond = As<PM4CmdCondExec>(header_ptr);
        if (cond->command != 0) {
            LOG_WARNING(Render, "IT_COND_EXEC used a reserved command");
        }
        // With an unreadable condition the block behind is executed, as if the condition had held.
        if (!GuestRange(opcode, cond->Address(), sizeof(u32))) {
            break;
        }
        if (rasterizer) {
            // Comes before the load, so that a value the GPU was to write to this word is what the
            // test sees.
            rasterizer->SyncUnifiedRead(cond->Address(), 4);
        }
        const u8 flag = GuestWord<u8>(cond->Address()).load();
        const bool skip = CondExecSkips(flag);
        if (scout_submission) {
            // Tells the pre-walk record which way the branch really went, before the walk follows
            // it.
            scout_submission->CheckCondition(header_ptr, skip);
        }
        if (skip) {
            // exec_count words are skipped in addition to the packet itself: a 5-word packet with
            // exec_count 20 moves on by 25 words.
            return NextPacket(dcb, count + 1 + cond->exec_count);
        }
        break;
    }
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect: {
        const auto* draw = As<PM4CmdDrawIndirect>(header_ptr);
        const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirect;
        // The check covers what will be read: five words of arguments for an indexed draw, four
        // for the other, starting at the base set earlier plus the packet's offset. If it fails,
        // the draw is dropped and the walk goes on.
        if (rasterizer && GuestRange(opcode, indirect_args_addr + draw->data_offset,
                                     indexed ? 20 : 16)) {
            BeginScoutDraw(header_ptr);
            MarkerScope scope{rasterizer.get(),
                              GfxScope(header_ptr, indexed ? "DrawIndexIndirect" : "DrawIndirect")};
            // The single form of the multi draw: one record, whose stride is its own size, and 0
            // in place of a count address.
            rasterizer->DrawIndirect(indexed, indirect_args_addr, draw->data_offset,
                                     indexed ? 20 : 16, 1, 0,
                                     static_cast<u16>(draw->base_vtx_loc),
                                     static_cast<u16>(draw->start_inst_loc));
            EndScoutDraw();
        }
        break;
    }
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectMulti: {
        const auto* draw = As<PM4CmdDrawIndirectMulti>(header_ptr);
        const bool indexed = opcode == PM4ItOpcode::DrawIndexIndirectMulti;
        if (rasterizer &&
            GuestRange(opcode, indirect_args_addr + draw->data_offset,
                       IndirectArgsBytes(draw->count, draw->stride, indexed ? 20 : 16))) {
            BeginScoutDraw(header_ptr);
            MarkerScope scope{rasterizer.get(),
                              GfxScope(header_ptr, indexed ? "DrawIndexIndirectMulti"
                                                           : "DrawIndirectMulti")};
            rasterizer->DrawIndirect(indexed,
                                     indirect_args_addr, draw->data_offset, draw->stride,
                                     draw->count, 0, static_cast<u16>(draw->base_vtx_loc),
                                     static_cast<u16>(draw->start_inst_loc));
            EndScoutDraw();
        }
        break;
    }
    case PM4ItOpcode::DrawIndexIndirectCountMulti: {
        const auto* draw = As<PM4CmdDrawIndexIndirectCountMulti>(header_ptr);
        // The packet's own count bounds the argument range that is checked. The address of the
        // count word is checked just when the packet enables it, since otherwise it is not read.
        if (rasterizer &&
            GuestRange(opcode, indirect_args_addr + draw->data_offset,
                       IndirectArgsBytes(draw->count, draw->stride, 20)) &&
            (!draw->count_indirect_enable ||
             GuestRange(opcode, draw->CountAddress(), sizeof(u32)))) {
            BeginScoutDraw(header_ptr);
            MarkerScope scope{rasterizer.get(),
                              GfxScope(header_ptr, "DrawIndexIndirectCountMulti")};
            rasterizer->DrawIndirect(true, indirect_args_addr, draw->data_offset, draw->stride,
                                     draw->count,
                                     draw->count_indirect_enable ? draw->CountAddress() : 0,
                                     static_cast<u16>(draw->base_vtx_loc),
                                     static_cast<u16>(draw->start_inst_loc));
            EndScoutDraw();
        }
        break;
    }
    case PM4ItOpcode::DispatchDirect: {
        ComputeProgram& cs = mapped_queues[GfxQueueId].cs_state;
        // Loads the packet into the graphics queue's program, the one SetShReg writes with
        // GfxQueueId. This comes before the test because dispatch_initiator is read from the same
        // program, and it happens even when nothing is dispatched.
        LoadDispatch(cs, *As<PM4CmdDispatchDirect>(header_ptr));
        if (rasterizer && (cs.dispatch_initiator & 1)) {
            MarkerScope scope{rasterizer.get(), GfxScope(header_ptr, "DispatchDirect")};
            rasterizer->DispatchDirect();
        }
        break;
    }
    case PM4ItOpcode::DispatchIndirect: {
        const auto* dispatch = As<PM4CmdDispatchIndirect>(header_ptr);
        // The initiator is the one already in the queue's program; this packet's fields are not
        // loaded into it first, unlike in the direct form.
        if (rasterizer && (mapped_queues[GfxQueueId].cs_state.dispatch_initiator & 1) &&
            GuestRange(opcode, indirect_args_addr + dispatch->data_offset,
                       DispatchArgsBytes)) {
            MarkerScope scope{rasterizer.get(), GfxScope(header_ptr, "DispatchIndirect")};
            rasterizer->DispatchIndirect(indirect_args_addr, dispatch->data_offset,
                                         DispatchArgsBytes);
        }
        break;
    }
    case PM4ItOpcode::EventWrite:
        EventWrite(As<PM4CmdEventWrite>(header_ptr), count + 1);
        break;
    case PM4ItOpcode::EventWriteEop:
        EventWriteEop(As<PM4CmdEventWriteEop>(header_ptr));
        break;
    case PM4ItOpcode::EventWriteEos:
        EventWriteEos(As<PM4CmdEventWriteEos>(header_ptr));
        break;
    case PM4ItOpcode::WriteData:
        WriteData(As<PM4CmdWriteData>(header_ptr), count + 1);
        break;
    case PM4ItOpcode::CopyData: {
        const auto* copy = As<PM4CmdCopyData>(header_ptr);
        LOG_WARNING(Render,
                    "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, "
                    "wr_confirm = {}, engine_sel = {}",
                    static_cast<u32>(copy->src_sel), static_cast<u32>(copy->dst_sel),
                    static_cast<u32>(copy->count_sel), static_cast<u32>(copy->wr_confirm),
                    static_cast<u32>(copy->engine_sel));
        break;
    }
    case PM4ItOpcode::DmaData: {
        const size_t absorbed = DmaData(As<PM4DmaData>(header_ptr), dcb.subspan(count + 1));
        if (absorbed != 0) {
            // Moves by the absorbed words, and the return below adds this packet's own length.
            dcb = NextPacket(dcb, absorbed);
        }
        break;
    }
    case PM4ItOpcode::IncrementDeCounter:
        // The other half of the handshake: the constant engine's difference wait and the graphics
        // wait on its counter both compare this value with ce_count.
        ++cblock.de_count;
        break;
    case PM4ItOpcode::StrmoutBufferUpdate: {
        const auto* update = As<PM4CmdStrmoutBufferUpdate>(header_ptr);
        LOG_WARNING(Render_Vulkan,
                    "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, "
                    "source_select = {}, buffer_select = {}",
                    static_cast<u32>(update->update_memory),
                    static_cast<u32>(update->source_select),
                    static_cast<u32>(update->buffer_select));
        break;
    }
    case PM4ItOpcode::GetLodStats:
        LOG_WARNING(Render_Vulkan, "Unimplemented IT_GET_LOD_STATS");
        break;

    default:
        RefusePacket(opcode, "count", count);
    }
    return NextPacket(dcb, count + 1);
}

// Coroutine over one graphics buffer, which also drives the constant-engine coroutine of the
// submission. Indirect buffers run through it again with a greater ib_depth, no constant buffer
// and scout_seq 0. It yields wherever a packet has to wait, so the thread can do other work;
// values that must survive that live in its frame.
Liverpool::Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb,
                                           u64 scout_seq, u32 ib_depth) {
    const u64 segment_lo = DcbAddress(dcb);
    const u64 segment_hi = segment_lo + dcb.size_bytes();
    g_kel_dcb_lo = segment_lo;
    g_kel_dcb_hi = segment_hi;
    // Has to precede the first resumption of the constant engine below, which may start counting
    // straight away.
    cblock.Reset();
    // The pre-walk record of this submission while it runs; its end, also when the walk is
    // destroyed unfinished, lets the pre-walker drop it.
    struct ScoutScope {
        Liverpool& cp;
        u64 seq;
        ~ScoutScope() {
            if (seq != 0) {
                // The shared pointer and sequence are cleared before Finish, so nothing here
                // refers to the record once the pre-walker may drop it.
                cp.scout_submission.reset();
                cp.scout_submission_seq = 0;
                cp.scout->Finish(seq);
            }
        }
    };
    // Just the outermost buffer owns a pre-walk record; 0 stands for none, which also keeps a
    // nested walk from ending the record of the outer one.
    const u64 walked_seq = ib_depth == 0 && scout ? scout_seq : 0;
    if (walked_seq != 0) {
        // Receives the registers as they stand before the first packet of the submission.
        scout_submission = scout->Begin(walked_seq, regs);
        scout_submission_seq = scout_submission ? scout_submission->seq : 0;
    }
    // Armed by the sequence and not by the record, so Finish is called even if Begin returned
    // nothing.
    const ScoutScope scout_scope{*this, walked_seq};

    // Every graphics command buffer, an indirect one too, is announced to the native passes while
    // they are on; the packets of such a buffer are then checked against recorded jobs.
    const bool native = kel::native_passes::Enabled() && rasterizer != nullptr;
    if (native) {
        // Setup and the announcement of the buffer come before the wait, and the wait before the
        // first packet is walked.
        rasterizer->NativePassesSetup();
        kel::native_passes::PublishSpanStart(dcb.data(), regs.reg_array.data());
        kel::native_passes::WaitRecorded(dcb.data());
    }

    // Read once, so a change of the setting takes effect with the next buffer rather than in the
    // middle of this one.
    const bool prefetch_commands = Common::Perf::GetTuning().bind_prefetch.load();
    std::optional<NestedTask> ce_task;
    if (!ccb.empty()) {
        ce_task.emplace(ProcessCeUpdate(ccb).handle);
        // Runs the constant engine up to its first unsatisfied wait, or its end, before the first
        // graphics packet.
        ce_task->handle.resume();
    }

    while (!dcb.empty()) {
        // Packets that cannot suspend the walk run in a plain call, whose loop keeps the packet it
        // decodes in registers: here every value in scope at a suspension lives in the frame. The
        // call returns at the end of the buffer or at a packet that may wait, which it has checked
        // and counted; that packet is executed here.
        const GraphicsRun run = RunGraphicsPackets(dcb, native, prefetch_commands);
        dcb = run.rest;
        // An empty rest is the end of the buffer. A rest that is not empty has a waiting packet at
        // its front.
        if (dcb.empty()) {
            break;
        }
        const u32* const header_ptr = dcb.data();
        const PM4Header header = run.header;
        const u32 count = header.type3.NumWords();
        const PM4ItOpcode opcode = header.type3.opcode;
        switch (opcode) {
        case PM4ItOpcode::IndirectBuffer: {
            const auto* ib = As<PM4CmdIndirectBuffer>(header_ptr);
            // A buffer nested too deep or outside guest memory is skipped like an ordinary packet,
            // and the outer buffer goes on behind it.
            if (NestsTooDeep(ib_depth, g_logged_deep_ib, "graphics") ||
                !GuestRange(opcode, ib->Address(), u64{ib->ib_size} * sizeof(u32))) {
                break;
            }
            NestedTask task{
                ProcessGraphics({ib->Pointer(), ib->ib_size}, {}, 0, ib_depth + 1).handle};
            task.handle.resume();
            // The outer walk stays at this packet until the nested one is done, passing each of
            // its yields on.
            while (!task.handle.done()) {
                if (rasterizer) {
                    rasterizer->DrainDrawPipe(0x103);
                }
                co_yield {};
                task.handle.resume();
            }
            g_kel_dcb_lo = segment_lo;
            g_kel_dcb_hi = segment_hi;
            break;
        }
        case PM4ItOpcode::Rewind: {
            if (!rasterizer) {
                break;
            }
            const auto* rewind = As<PM4CmdRewind>(header_ptr);
            // The awaited word lies in the command buffer itself, so it is polled in place;
            // copying the packet would freeze the value.
            const VAddr valid_word = reinterpret_cast<VAddr>(&rewind->raw);
            // Bit 31 marks the packets behind as ready: 0x80000000 shifted by 31 gives 1 and ends
            // the wait, while 0x7FFFFFFF gives 0 and keeps waiting.
            while ((GuestWord<u32>(valid_word).load() >> 31) == 0) {
                rasterizer->DrainDrawPipe(0x103);
                co_yield {};
            }
            Common::Perf::Add(Common::Perf::Counter::EpochRewinds, 1);
            // Started even when the first test passed without waiting, since what lies behind this
            // point may use memory written after the last epoch began.
            VideoCore::NextUploadEpoch();
            break;
        }
        case PM4ItOpcode::MemSemaphore: {
            const auto* sem = As<PM4CmdMemSemaphore>(header_ptr);
            // Signalling cannot block, so it is finished here; the rest of the case is the waiting
            // form.
            if (sem->sem_sel == PM4CmdMemSemaphore::Select::SignalSemaphore) {
                SignalSemaphore(sem);
                break;
            }
            if (!GuestRange(opcode, sem->Address(), sizeof(u64))) {
                break;
            }
            if (rasterizer) {
                rasterizer->SyncUnifiedRead(sem->Address(), 8);
            }
            // The mapping is looked up again after every suspension: the game may unmap it while
            // the ring waits.
            bool mapped = true;
            while (GuestWord<u64>(sem->Address()).load() == 0) {
                if (rasterizer) {
                    rasterizer->DrainDrawPipe(0x103);
                }
                co_yield {};
                if (!GuestRange(opcode, sem->Address(), sizeof(u64))) {
                    mapped = false;
                    break;
                }
            }
            // If the mapping went away during the wait there is nothing to decrement, and no new
            // epoch is started either.
            if (!mapped) {
                break;
            }
            ConsumeSemaphore(sem);
            Common::Perf::Add(Common::Perf::Counter::EpochSemaphoreWaits, 1);
            VideoCore::NextUploadEpoch();
            break;
        }
        case PM4ItOpcode::WaitRegMem: {
            const auto* wait = As<PM4CmdWaitRegMem>(header_ptr);
            // Evaluated left to right: an unknown comparison is dropped before the other two look
            // at the packet, and a wait that one of them has dealt with skips the loop and the
            // notice behind it.
            if (!KnownWaitFunction(wait) || WaitRegMemSettled(wait) || WaitOnDisplayLabel(wait)) {
                break;
            }
            bool mapped = true;
            // Test is given the register file because a wait can name a register as well as a
            // memory word.
            while (!wait->Test(regs.reg_array)) {
                if (rasterizer) {
                    rasterizer->DrainDrawPipe(0x103);
                }
                co_yield {};
                // The game may unmap the word while the ring waits on it.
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
        // Goes on once the constant engine is ahead: with de_count 2, a ce_count of 2 still waits
        // and 3 does not. The wait also ends when the constant engine has finished, since nothing
        // could raise its counter then.
        case PM4ItOpcode::WaitOnCeCounter:
            // Without a constant-engine walk the counters were reset together, so nothing waits.
            // A constant engine that is itself waiting gives the thread up between tries, so a
            // pair of streams waiting on each other cannot hold the thread forever.
            while (ce_task && cblock.de_count >= cblock.ce_count && !ce_task->handle.done()) {
                ce_task->handle.resume();
                // Checked again after the resumption, so the thread is given up just when that
                // step did not bring the counter far enough.
                if (cblock.de_count >= cblock.ce_count && !ce_task->handle.done()) {
                    if (rasterizer) {
                        rasterizer->DrainDrawPipe(0x103);
                    }
                    co_yield {};
                }
            }
            break;
        default:
            // The run stops at no other packet.
            break;
        }
        // Steps over the packet that the run left at the front, whether it was executed or
        // skipped.
        dcb = NextPacket(dcb, count + 1);
    }

    // The constant engine runs to its end; while it waits, the thread serves its other work.
    while (ce_task && !ce_task->handle.done()) {
        // Its remaining packets may still dump constants or write memory, so they are carried out
        // even though no graphics packet is left to wait for them.
        ce_task->handle.resume();
        if (!ce_task->handle.done()) {
            if (rasterizer) {
                rasterizer->DrainDrawPipe(0x103);
            }
            co_yield {};
        }
    }
}

} // namespace AmdGpu
