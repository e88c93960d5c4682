// The pre-walk of one graphics command buffer: the effects of the graphics ring that later packets
// and the client depend on, without executing anything. Guest memory the walk follows (indirect
// buffers, condition bytes) is read only where the memory manager backs it.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>

#include <emmintrin.h>

#include "common/perf.h"
#include "core/memory.h"
#include "video_core/amdgpu/cp_walk.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/scout.h"

namespace AmdGpu {

namespace {

namespace CpWalk = AmdGpu::Walk;
using CpWalk::As;

// The fewest words each graphics packet's handler reads, by opcode.
constexpr const std::array<u8, 256>& MinPacketWords =
    CpWalk::RecordWordTable[static_cast<u32>(CpWalk::Stream::Graphics)];

// SH registers of the compute program, which graphics walks leave alone.
constexpr u32 ComputeShFirst = 0x200;
constexpr u32 ComputeShLast = 0x250;

// The graphics stages' program registers (address, settings and user data), as offsets into the
// SH window: one block per stage, from the pixel stage's on, a fixed stride apart.
constexpr u32 ProgramsFirst = 0x8;
constexpr u32 ProgramStride = 0x40;
constexpr u32 ProgramWords = ScoutSubmission::ProgramWords;
constexpr u32 NumGraphicsPrograms = ScoutSubmission::NumPrograms;
constexpr u32 ProgramsEnd = ProgramsFirst + (NumGraphicsPrograms - 1) * ProgramStride + ProgramWords;

// The index of SH word `offset` among the program words of all graphics stages, or none.
constexpr u32 NoProgramWord = ~0u;
constexpr u32 ProgramWordIndex(u32 offset) {
    if (offset < ProgramsFirst || offset >= ProgramsEnd) {
        return NoProgramWord;
    }
    const u32 block = (offset - ProgramsFirst) / ProgramStride;
    const u32 word = (offset - ProgramsFirst) % ProgramStride;
    return word < ProgramWords ? block * ProgramWords + word : NoProgramWord;
}

// The weight of each program word in the fingerprint: odd, and spread over all 64 bits.
constexpr std::array<u64, NumGraphicsPrograms * ProgramWords> ProgramWeights = [] {
    std::array<u64, NumGraphicsPrograms * ProgramWords> weights{};
    u64 state = 0x243F6A8885A308D3ULL;
    for (u64& weight : weights) {
        state += 0x9E3779B97F4A7C15ULL;
        u64 z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        weight = (z ^ (z >> 31)) | 1;
    }
    return weights;
}();

// Whether the SH words [offset, offset + count) lie within one graphics stage's program block.
constexpr bool WithinOneProgram(u32 offset, u32 count) {
    if (offset < ProgramsFirst || count == 0) {
        return false;
    }
    const u32 block = (offset - ProgramsFirst) / ProgramStride;
    const u32 start = ProgramsFirst + block * ProgramStride;
    return block < NumGraphicsPrograms && offset + count <= start + ProgramWords;
}
static_assert(WithinOneProgram(0x8, ProgramWords) && !WithinOneProgram(0x8, ProgramWords + 1));
static_assert(WithinOneProgram(0x4C, 16) && !WithinOneProgram(0x5C, 1));
static_assert(!WithinOneProgram(0x188, 1) && !WithinOneProgram(0x7, 2));
static_assert(offsetof(Regs, ps_program) == (ShRegBase + ProgramsFirst) * sizeof(u32));
static_assert(offsetof(Regs, ls_program) ==
              (ShRegBase + ProgramsFirst + 5 * ProgramStride) * sizeof(u32));

} // Anonymous namespace

// In line in the walk, which sets registers between most draws.
[[gnu::always_inline]] inline void Scout::SetRegisters(u32 base, const u32* header, u32 values) {
    const u32 offset = As<PM4CmdSetData>(header)->reg_offset;
    if (size_t{base} + offset + values > Regs::NumRegs) {
        return;
    }
    // Games set the same state again between draws; only a new value makes the next draw's
    // preparation differ from the last one's. A few words, as between draws, are compared in
    // line; the programs' words are weighed as they change.
    u32* const target = &regs->reg_array[base + offset];
    const u32* const values_at = header + 2;
    const bool programs = base == ShRegBase && offset < ProgramsEnd && offset + values > ProgramsFirst;
    const bool within_one = programs && WithinOneProgram(offset, values);
    if (within_one && values <= ProgramWords) {
        // The common case between draws: user data or a program address of one stage, of which
        // mostly a word or two change. The words are compared four at a time, and only those
        // that changed are weighed and stored.
        static_assert(ProgramWords <= 32);
        u32 changed = 0;
        u32 i = 0;
        for (; i + 4 <= values; i += 4) {
            const __m128i same = _mm_cmpeq_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(values_at + i)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(target + i)));
            changed |= (~static_cast<u32>(_mm_movemask_ps(_mm_castsi128_ps(same))) & 0xF) << i;
        }
        for (; i < values; ++i) {
            changed |= u32{values_at[i] != target[i]} << i;
        }
        if (changed == 0) {
            return;
        }
        const u32 block = (offset - ProgramsFirst) / ProgramStride;
        const u32 first = block * ProgramWords + (offset - ProgramsFirst) % ProgramStride;
        u64 weighed = 0;
        for (u32 left = changed; left != 0; left &= left - 1) {
            const u32 word = static_cast<u32>(std::countr_zero(left));
            weighed += (u64{values_at[word]} - u64{target[word]}) * ProgramWeights[first + word];
            target[word] = values_at[word];
        }
        programs_fingerprint += weighed;
        ++program_generations[block];
        programs_moved |= 1u << block;
        ++inputs_generation;
        return;
    }
    if (values <= 8) {
        bool changed = false;
        for (u32 i = 0; i < values; ++i) {
            if (target[i] == values_at[i]) {
                continue;
            }
            changed = true;
            if (programs) {
                if (const u32 word = ProgramWordIndex(offset + i); word != NoProgramWord) {
                    ProgramWordChanged(word, target[i], values_at[i]);
                }
            }
            target[i] = values_at[i];
        }
        if (!changed) {
            return;
        }
    } else {
        if (std::memcmp(target, values_at, values * sizeof(u32)) == 0) {
            return;
        }
        if (programs) {
            for (u32 i = 0; i < values; ++i) {
                const u32 word = ProgramWordIndex(offset + i);
                if (word != NoProgramWord && target[i] != values_at[i]) {
                    ProgramWordChanged(word, target[i], values_at[i]);
                }
            }
        }
        std::memcpy(target, values_at, values * sizeof(u32));
    }
    ++inputs_generation;
    if (!within_one) {
        ++outside_programs_generation;
    }
}

[[gnu::always_inline]] inline void Scout::ProgramWordChanged(u32 word, u32 old_value,
                                                             u32 new_value) {
    programs_fingerprint += (u64{new_value} - u64{old_value}) * ProgramWeights[word];
    ++program_generations[word / ProgramWords];
    programs_moved |= 1u << (word / ProgramWords);
}

void Scout::WeighPrograms() {
    programs_fingerprint = 0;
    for (u32 word = 0; word < ProgramWeights.size(); ++word) {
        const u32 offset = ProgramsFirst + word / ProgramWords * ProgramStride + word % ProgramWords;
        programs_fingerprint += u64{regs->reg_array[ShRegBase + offset]} * ProgramWeights[word];
    }
    for (u64& generation : program_generations) {
        ++generation;
    }
    programs_moved = (1u << NumGraphicsPrograms) - 1;
}

// Only the stages whose registers were written since are compared, with the words their
// generation named; a generation no longer kept counts as other programs.
bool Scout::SamePrograms(const ScoutSubmission::Programs& programs) const {
    for (u32 block = 0; block < NumGraphicsPrograms; ++block) {
        const u64 generation = programs.generations[block];
        if (generation == program_generations[block]) {
            continue;
        }
        const auto& versions = program_versions[block];
        const auto version =
            std::find_if(versions.begin(), versions.end(),
                         [generation](const ProgramVersion& v) { return v.generation == generation; });
        if (version == versions.end() ||
            std::memcmp(version->words.data(),
                        &regs->reg_array[ShRegBase + ProgramsFirst + block * ProgramStride],
                        ProgramWords * sizeof(u32)) != 0) {
            return false;
        }
    }
    return true;
}

void Scout::KeepPrograms(ScoutSubmission::Programs& programs) {
    programs.generations = program_generations;
    for (u32 moved = programs_moved; moved != 0; moved &= moved - 1) {
        const u32 block = static_cast<u32>(std::countr_zero(moved));
        u32& next = next_version[block];
        ProgramVersion& version = program_versions[block][next];
        next = (next + 1) % ScoutSubmission::NumRecent;
        version.generation = program_generations[block];
        std::memcpy(version.words.data(),
                    &regs->reg_array[ShRegBase + ProgramsFirst + block * ProgramStride],
                    ProgramWords * sizeof(u32));
    }
    programs_moved = 0;
}

// In line in the walk: most draws share the record before them, which takes a few stores.
[[gnu::always_inline]] inline void Scout::Draw(ScoutSubmission& submission, const u32* packet,
                                               u16 vertex_offset, u16 instance_offset) {
    if (submission.IsAbandoned()) {
        return;
    }
    const ScoutDraw* const base = submission.RepeatBase(inputs_generation);
    if (base == nullptr || base->vertex_sgpr_offset != vertex_offset ||
        base->instance_sgpr_offset != instance_offset) {
        DrawOwnRecord(submission, packet, vertex_offset, instance_offset);
        return;
    }
    if (!submission.ShareDraw(packet, base)) [[unlikely]] {
        submission.Abandon();
        return;
    }
    Common::Perf::Add(Common::Perf::Counter::ScoutSharedDraws, 1);
    Common::Perf::Add(Common::Perf::Counter::ScoutDraws, 1);
    submission.Publish();
}

void Scout::DrawOwnRecord(ScoutSubmission& submission, const u32* packet, u16 vertex_offset,
                          u16 instance_offset) {
    // A draw whose programs and everything outside them are those of a recent draw with a
    // complete record, such as one of two states a game alternates between, shares that record.
    if (const ScoutDraw* const recent = submission.RecentRecord(
            outside_programs_generation, programs_fingerprint, vertex_offset, instance_offset,
            [this](const ScoutSubmission::Programs& programs) { return SamePrograms(programs); })) {
        if (!submission.ShareDraw(packet, recent)) [[unlikely]] {
            submission.Abandon();
            return;
        }
        submission.SetRepeatBase(recent, inputs_generation);
        Common::Perf::Add(Common::Perf::Counter::ScoutSharedDraws, 1);
        Common::Perf::Add(Common::Perf::Counter::ScoutDraws, 1);
        submission.Publish();
        return;
    }
    AmdGpu::ScoutDraw* const draw = submission.NewDraw(packet);
    if (draw == nullptr) {
        submission.Abandon();
        return;
    }
    draw->vertex_sgpr_offset = vertex_offset;
    draw->instance_sgpr_offset = instance_offset;
    // A walker behind the command processor skips the draws it has executed already, and so
    // catches up; the empty record is never shared, as it is not complete.
    if (submission.LastDrawPassed()) {
        submission.SetRepeatBase(nullptr, inputs_generation);
        submission.Publish();
        return;
    }
    client.ScoutDraw(*regs, *draw, submission.Arena());
    const bool complete = draw->Complete();
    submission.SetRepeatBase(complete ? draw : nullptr, inputs_generation);
    if (complete && submission.WorthKeeping()) {
        KeepPrograms(
            submission.AddRecentRecord(draw, outside_programs_generation, programs_fingerprint));
    }
    Common::Perf::Add(Common::Perf::Counter::ScoutDraws, 1);
    submission.Publish();
}

void Scout::Walk(ScoutSubmission& submission, std::span<const u32> words, u32 depth) {
    while (!words.empty()) {
        // The command processor has finished the submission and the game may be writing its
        // memory again: the walk stops here (and at every level of indirect buffers above), and
        // the register file is taken again from the command processor.
        if (cp_finished_seq.load(std::memory_order_relaxed) >= submission.seq) [[unlikely]] {
            submission.Abandon();
            return;
        }
        const u32* const header_ptr = words.data();
        const PM4Header header{words[0]};
        if (header.type == 2) {
            words = words.subspan(1);
            continue;
        }
        if (header.type != 3) {
            submission.Abandon();
            lost_track = true;
            return;
        }
        const u32 num_words = header.type3.NumWords();
        const size_t packet_words = size_t{num_words} + 1;
        if (packet_words > words.size()) {
            return;
        }
        const PM4ItOpcode opcode = header.type3.opcode;
        // A packet shorter than the record its handler reads is stepped over unread, as the
        // command processor drops it.
        if (MinPacketWords[static_cast<u32>(opcode)] > packet_words) {
            words = words.subspan(packet_words);
            continue;
        }

        switch (opcode) {
        case PM4ItOpcode::SetConfigReg:
            SetRegisters(ConfigRegBase, header_ptr, num_words - 1);
            break;
        case PM4ItOpcode::SetShReg: {
            const u32 offset = As<PM4CmdSetData>(header_ptr)->reg_offset;
            if (offset < ComputeShFirst || offset > ComputeShLast) {
                SetRegisters(ShRegBase, header_ptr, num_words - 1);
            }
            break;
        }
        case PM4ItOpcode::SetContextReg:
            SetRegisters(ContextRegBase, header_ptr, num_words - 1);
            break;
        case PM4ItOpcode::SetUconfigReg:
            SetRegisters(UconfigRegBase, header_ptr, num_words - 1);
            break;
        case PM4ItOpcode::ClearState:
            regs->SetDefaults();
            InputsChanged();
            WeighPrograms();
            break;
        case PM4ItOpcode::IndexBufferSize:
            regs->num_indices = As<PM4CmdDrawIndexBufferSize>(header_ptr)->num_indices;
            break;
        case PM4ItOpcode::IndexBase: {
            const auto* base = As<PM4CmdDrawIndexBase>(header_ptr);
            regs->index_base_address.base_addr_lo = base->addr_lo;
            regs->index_base_address.base_addr_hi = base->addr_hi & 0xFF;
            break;
        }
        case PM4ItOpcode::IndexType:
            regs->index_buffer_type.raw = header_ptr[1];
            break;
        case PM4ItOpcode::NumInstances:
            regs->num_instances.num_instances =
                As<PM4CmdDrawNumInstances>(header_ptr)->num_instances;
            break;
        case PM4ItOpcode::DrawIndex2: {
            const auto* draw = As<PM4CmdDrawIndex2>(header_ptr);
            regs->max_index_size = draw->max_size;
            regs->index_base_address.base_addr_lo = draw->index_base_lo;
            regs->index_base_address.base_addr_hi = draw->index_base_hi & 0xFF;
            regs->num_indices = draw->index_count;
            regs->draw_initiator = draw->draw_initiator;
            Draw(submission, header_ptr, 0, 0);
            break;
        }
        case PM4ItOpcode::DrawIndexOffset2: {
            const auto* draw = As<PM4CmdDrawIndexOffset2>(header_ptr);
            regs->max_index_size = draw->max_size;
            regs->num_indices = draw->index_count;
            regs->draw_initiator = draw->draw_initiator;
            Draw(submission, header_ptr, 0, 0);
            break;
        }
        case PM4ItOpcode::DrawIndexAuto: {
            const auto* draw = As<PM4CmdDrawIndexAuto>(header_ptr);
            regs->num_indices = draw->index_count;
            regs->draw_initiator = draw->draw_initiator;
            Draw(submission, header_ptr, 0, 0);
            break;
        }
        case PM4ItOpcode::DrawIndirect:
        case PM4ItOpcode::DrawIndexIndirect:
        case PM4ItOpcode::DrawIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectCountMulti:
            // The indirect arguments are not read: they may not be written yet.
            Draw(submission, header_ptr, static_cast<u16>(header_ptr[2] & 0xFFFF),
                 static_cast<u16>(header_ptr[3] & 0xFFFF));
            break;
        case PM4ItOpcode::IndirectBuffer: {
            if (depth >= MaxIbDepth) {
                // Stepped over, so the rest of this buffer is still walked; what the skipped
                // buffer sets is unknown, so the registers are taken afresh afterwards.
                submission.Abandon();
                lost_track = true;
                break;
            }
            const auto* ib = As<PM4CmdIndirectBuffer>(header_ptr);
            const u64 bytes = u64{ib->ib_size} * sizeof(u32);
            if (bytes == 0) {
                break;
            }
            const u8* const host = Core::HostBacking(ib->Address(), bytes);
            if (host == nullptr) {
                submission.Abandon();
                lost_track = true;
                break;
            }
            Walk(submission, {reinterpret_cast<const u32*>(host), ib->ib_size}, depth + 1);
            break;
        }
        case PM4ItOpcode::CondExec: {
            const auto* cond = As<PM4CmdCondExec>(header_ptr);
            u8* const flag = Core::HostBacking(cond->Address(), 1);
            if (flag == nullptr) {
                // The command processor's decision cannot be foreseen: nothing after it is known.
                submission.Abandon();
                lost_track = true;
                return;
            }
            const bool skip = CondExecSkips(std::atomic_ref<u8>{*flag}.load(std::memory_order_relaxed));
            submission.RecordCondition(header_ptr, skip);
            if (skip) {
                const size_t skipped = packet_words + cond->exec_count;
                if (skipped > words.size()) {
                    return;
                }
                words = words.subspan(skipped);
                continue;
            }
            break;
        }
        case PM4ItOpcode::WriteData:
            NoteWrite(As<PM4CmdWriteData>(header_ptr)->Address(),
                      u64{std::max<u32>(num_words, 2) - 2} * sizeof(u32));
            break;
        case PM4ItOpcode::EventWrite: {
            const auto* event = As<PM4CmdEventWrite>(header_ptr);
            if (event->event_type == EventType::SoVgtStreamoutFlush) {
                regs->cp_strmout_cntl.offset_update_done = 1;
                InputsChanged();
            } else if (event->event_index == EventIndex::ZpassDone && packet_words >= 4) {
                NoteWrite(event->Address(), 256);
            }
            break;
        }
        case PM4ItOpcode::EventWriteEop:
            NoteWrite(As<PM4CmdEventWriteEop>(header_ptr)->Address(), 8);
            break;
        case PM4ItOpcode::EventWriteEos:
            NoteWrite(As<PM4CmdEventWriteEos>(header_ptr)->Address(), 8);
            break;
        case PM4ItOpcode::MemSemaphore:
            NoteWrite(As<PM4CmdMemSemaphore>(header_ptr)->Address(), 8);
            break;
        case PM4ItOpcode::DmaData: {
            const auto* dma = As<PM4DmaData>(header_ptr);
            if (dma->dst_addr_lo != CpWalk::SkippedDmaDestination &&
                dma->dst_sel != DmaDataDst::Gds) {
                NoteWrite(dma->DstAddress(), dma->NumBytes());
            }
            break;
        }
        default:
            break;
        }
        words = words.subspan(packet_words);
    }
}

} // namespace AmdGpu
