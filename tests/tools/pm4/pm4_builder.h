/*
 * Turns calls into a flat stream of 32-bit command words, kept in one vector in call order. The
 * named helpers pack their arguments into payload words and pass them down to Packet, which puts a
 * header with the matching length in front. RawType3 and Raw step around that length bookkeeping,
 * so a test can also build streams whose headers disagree with what follows. Appending methods
 * return the builder, so calls chain; the finished stream is read through Span or patched through
 * Words.
 */
#pragma once

#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Pm4Test {

using AmdGpu::PM4ItOpcode;

// Builds PM4 command streams for tests: every packet comes from its opcode and payload words, so
// headers and lengths are never typed by hand.
class Pm4Builder {
public:
    static constexpr u32 Type3Header(PM4ItOpcode opcode, u32 num_payload_words) {
        // The count field holds the payload length minus one: a three-word payload is stored as 2.
        // The payload therefore needs at least one word, since a length of 0 wraps and is masked
        // to 0x3FFF, the same field as 16384 words.
        return HeaderWithCount(opcode, num_payload_words - 1);
    }

    // A type-3 packet with the given payload.
    Pm4Builder& Packet(PM4ItOpcode opcode, std::initializer_list<u32> payload) {
        return Packet(opcode, std::span<const u32>{payload.begin(), payload.size()});
    }
    // The payload must not view this builder's own words: appending the header can reallocate the
    // vector and leave the span dangling before it is copied.
    Pm4Builder& Packet(PM4ItOpcode opcode, std::span<const u32> payload) {
        words.push_back(Type3Header(opcode, static_cast<u32>(payload.size())));
        words.insert(words.end(), payload.begin(), payload.end());
        return *this;
    }
    // A header whose count field is given raw (for malformed or wrapping lengths).
    Pm4Builder& RawType3(PM4ItOpcode opcode, u32 count_field) {
        // Only the header is appended. Payload words, if wanted, follow through Raw, and nothing
        // checks that their number fits the count.
        words.push_back(HeaderWithCount(opcode, count_field));
        return *this;
    }
    Pm4Builder& Type2() {
        // A type-2 packet is this one word, 0x80000000, with no count or payload.
        words.push_back(2u << 30);
        return *this;
    }
    Pm4Builder& Raw(u32 word) {
        words.push_back(word);
        return *this;
    }

    Pm4Builder& SetRegs(PM4ItOpcode opcode, u32 reg_offset, std::initializer_list<u32> values) {
        // The register offset is itself a payload word, so setting two registers makes three
        // payload words and a count field of 2.
        return PacketWithData(opcode, {reg_offset}, values);
    }
    Pm4Builder& SetContextReg(u32 reg_offset, std::initializer_list<u32> values) {
        return SetRegs(PM4ItOpcode::SetContextReg, reg_offset, values);
    }
    Pm4Builder& SetContextReg(u32 reg_offset, std::span<const u32> values) {
        return PacketWithData(PM4ItOpcode::SetContextReg, {reg_offset}, values);
    }
    Pm4Builder& SetShReg(u32 reg_offset, std::initializer_list<u32> values) {
        return SetRegs(PM4ItOpcode::SetShReg, reg_offset, values);
    }
    Pm4Builder& SetConfigReg(u32 reg_offset, std::initializer_list<u32> values) {
        return SetRegs(PM4ItOpcode::SetConfigReg, reg_offset, values);
    }
    Pm4Builder& SetUconfigReg(u32 reg_offset, std::initializer_list<u32> values) {
        return SetRegs(PM4ItOpcode::SetUconfigReg, reg_offset, values);
    }

    Pm4Builder& Nop(std::initializer_list<u32> payload) {
        return Packet(PM4ItOpcode::Nop, payload);
    }
    Pm4Builder& DrawIndexAuto(u32 index_count, u32 draw_initiator = 2) {
        return Packet(PM4ItOpcode::DrawIndexAuto, {index_count, draw_initiator});
    }
    Pm4Builder& DrawIndex2(u32 max_size, u64 index_base, u32 index_count, u32 draw_initiator = 0) {
        return Packet(PM4ItOpcode::DrawIndex2, {max_size, Lo(index_base), Hi(index_base), index_count,
                                                draw_initiator});
    }
    Pm4Builder& DrawIndexOffset2(u32 max_size, u32 index_offset, u32 index_count,
                                 u32 draw_initiator = 0) {
        return Packet(PM4ItOpcode::DrawIndexOffset2, {max_size, index_offset, index_count, draw_initiator});
    }
    Pm4Builder& DispatchDirect(u32 x, u32 y, u32 z, u32 initiator) {
        return Packet(PM4ItOpcode::DispatchDirect, {x, y, z, initiator});
    }
    Pm4Builder& SetBase(u32 base_index, u64 address) {
        return Packet(PM4ItOpcode::SetBase, {base_index, Lo(address), Hi(address)});
    }
    Pm4Builder& IndirectBuffer(const void* buffer, u32 size_dw) {
        return AddressAndCount(PM4ItOpcode::IndirectBuffer, buffer, size_dw);
    }
    Pm4Builder& IndirectBufferConst(const void* buffer, u32 size_dw) {
        return AddressAndCount(PM4ItOpcode::IndirectBufferConst, buffer, size_dw);
    }
    // Calls the words `callee` holds, which must outlive the walk.
    Pm4Builder& IndirectBuffer(const Pm4Builder& callee) {
        // The packet stores the callee's data pointer and its length as they are now. Words
        // appended to the callee later are not counted and may move its storage, so finish the
        // callee first. Pass the builder itself, not its address: a pointer would pick the `const
        // void*` overload.
        return IndirectBuffer(callee.words.data(), static_cast<u32>(callee.words.size()));
    }
    Pm4Builder& IndirectBufferConst(const Pm4Builder& callee) {
        return IndirectBufferConst(callee.words.data(), static_cast<u32>(callee.words.size()));
    }
    Pm4Builder& CondExec(const void* flag, u32 exec_count) {
        return AddressAndCount(PM4ItOpcode::CondExec, flag, exec_count);
    }
    Pm4Builder& EventWriteEop(const void* address, u32 int_sel, u32 data_sel, u64 data,
                              u32 event_type = 0x28, u32 event_index = 5) {
        const u64 a = reinterpret_cast<u64>(address);
        // The third word shares its bits: address bits 32 to 47 at the bottom, int_sel from bit
        // 24, data_sel from bit 29. With int_sel 2 and data_sel 1 the selectors add 0x22000000.
        // The default event arguments make the first word 0x528.
        return Packet(PM4ItOpcode::EventWriteEop,
                      {event_type | (event_index << 8), Lo(a),
                       (Hi(a) & 0xFFFF) | (int_sel << 24) | (data_sel << 29), Lo(data), Hi(data)});
    }
    Pm4Builder& EventWriteEos(const void* address, u32 command, u32 data) {
        const u64 a = reinterpret_cast<u64>(address);
        return Packet(PM4ItOpcode::EventWriteEos,
                      {0x2F | (6u << 8), Lo(a), (Hi(a) & 0xFFFF) | (command << 29), data});
    }
    Pm4Builder& EventWrite(u32 event_type, u32 event_index, const void* address = nullptr) {
        const u64 a = reinterpret_cast<u64>(address);
        // Without an address the payload is the event word alone (count field 0); with one it
        // grows to three words (count field 2).
        if (address == nullptr) {
            return Packet(PM4ItOpcode::EventWrite, {event_type | (event_index << 8)});
        }
        return Packet(PM4ItOpcode::EventWrite, {event_type | (event_index << 8), Lo(a), Hi(a)});
    }
    Pm4Builder& WriteData(const void* address, std::initializer_list<u32> data, u32 dst_sel = 5) {
        const u64 a = reinterpret_cast<u64>(address);
        return PacketWithData(PM4ItOpcode::WriteData, {dst_sel << 8, Lo(a), Hi(a)}, data);
    }
    Pm4Builder& WaitRegMem(u32 function, bool memory, u64 address_or_reg, u32 ref, u32 mask) {
        // Bit 4 of the first word tells a memory wait from a register wait. A register offset goes
        // through the same two words as an address, with the high one zero for a 32-bit offset.
        return Packet(PM4ItOpcode::WaitRegMem,
                      {function | (memory ? 1u << 4 : 0u), Lo(address_or_reg), Hi(address_or_reg),
                       ref, mask, 10});
    }
    Pm4Builder& MemSemaphore(const void* sem, bool signal, bool write_one) {
        const u64 a = reinterpret_cast<u64>(sem);
        const u32 sel = signal ? 6u : 7u;
        // The high word keeps just 8 address bits, so the semaphore must lie below 2^40. Signal
        // with write_one adds 0xC0100000 to it.
        return Packet(PM4ItOpcode::MemSemaphore,
                      {Lo(a), (Hi(a) & 0xFF) | ((write_one ? 1u : 0u) << 20) | (sel << 29)});
    }
    // dst_sel/src_sel as the DMA packet encodes them; `src` is the fill value for a data source.
    Pm4Builder& DmaData(u32 src_sel, u32 dst_sel, u64 src, u64 dst, u32 num_bytes) {
        // The byte count is cut to 21 bits: 0x1FFFFF is the largest that survives, and 0x200000
        // would be encoded as 0.
        return Packet(PM4ItOpcode::DmaData, {(dst_sel << 20) | (src_sel << 29), Lo(src), Hi(src),
                                             Lo(dst), Hi(dst), num_bytes & 0x1FFFFF});
    }

    // Compute-ring end-of-pipe fence; for a GDS store `data` holds the GDS index and dword count.
    Pm4Builder& ReleaseMem(const void* address, u32 int_sel, u32 data_sel, u64 data,
                           u32 event_type = 0x28, u32 event_index = 5) {
        const u64 a = reinterpret_cast<u64>(address);
        // The selectors have a word of their own here, unlike in EventWriteEop, so the high
        // address word goes in unmasked and the payload is six words long.
        return Packet(PM4ItOpcode::ReleaseMem, {event_type | (event_index << 8),
                                                (int_sel << 24) | (data_sel << 29), Lo(a), Hi(a),
                                                Lo(data), Hi(data)});
    }
    // The compute ring's indirect dispatch, which carries its argument address itself.
    Pm4Builder& DispatchIndirectMec(u64 address, u32 initiator) {
        return Packet(PM4ItOpcode::DispatchIndirect, {Lo(address), Hi(address) & 0xFFFF, initiator});
    }
    Pm4Builder& SetQueueReg(u32 vqid, u32 reg_offset, std::initializer_list<u32> values) {
        // The queue id sits from bit 16 above an 8-bit register offset: queue 3 with offset 0x10
        // gives 0x00030010.
        return PacketWithData(PM4ItOpcode::SetQueueReg, {(reg_offset & 0xFF) | ((vqid & 0x3FF) << 16)},
                              values);
    }

    // Index of the next word to be appended (for patching packets in place).
    size_t Position() const {
        // An index stays valid while the stream grows, whereas a pointer or span into the words
        // may not survive the next append.
        return words.size();
    }
    std::vector<u32>& Words() {
        return words;
    }
    std::span<const u32> Span() const {
        return words;
    }

    static constexpr u32 Lo(u64 value) {
        return static_cast<u32>(value);
    }
    static constexpr u32 Hi(u64 value) {
        return static_cast<u32>(value >> 32);
    }

private:
    static constexpr u32 HeaderWithCount(PM4ItOpcode opcode, u32 count_field) {
        // The type goes in the top two bits, the 14-bit count from bit 16 and the opcode from bit
        // 8. Opcode 0x10 with count 2 gives 0xC0021000. Larger counts lose their upper bits.
        return (3u << 30) | ((count_field & 0x3FFF) << 16) | (static_cast<u32>(opcode) << 8);
    }

    // A packet whose payload is the fixed words `head` followed by the variable `data`.
    Pm4Builder& PacketWithData(PM4ItOpcode opcode, std::initializer_list<u32> head,
                               std::span<const u32> data) {
        // Head and data are joined first so that Packet counts both in a single header.
        std::vector<u32> payload{head};
        payload.insert(payload.end(), data.begin(), data.end());
        return Packet(opcode, payload);
    }
    Pm4Builder& PacketWithData(PM4ItOpcode opcode, std::initializer_list<u32> head,
                               std::initializer_list<u32> data) {
        return PacketWithData(opcode, head, std::span<const u32>{data.begin(), data.size()});
    }

    // A packet of a 48-bit guest address and one count word.
    Pm4Builder& AddressAndCount(PM4ItOpcode opcode, const void* target, u32 count) {
        const u64 address = reinterpret_cast<u64>(target);
        return Packet(opcode, {Lo(address), Hi(address) & 0xFFFF, count});
    }

    std::vector<u32> words;
};

} // namespace Pm4Test
