#pragma once

#include <array>
#include <atomic>
#include <span>
#include <string_view>

#include "common/logging/log.h"
#include "common/types.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

// Helpers shared by the graphics and compute walks.
namespace AmdGpu::Walk {

// DMA packets aimed at this register offset are dropped by both walks.
constexpr u32 SkippedDmaDestination = 0x3022C;
// Three group counts, as an indirect dispatch reads them.
constexpr u32 DispatchArgsBytes = 12;

template <typename T>
const T* As(const u32* header) {
    return reinterpret_cast<const T*>(header);
}

// Owns a nested walk while its parent runs it, so destroying a parent suspended inside the nested
// walk (command-processor shutdown) also frees the nested frame.
struct NestedTask {
    Liverpool::Task::Handle handle;

    explicit NestedTask(Liverpool::Task::Handle handle_) : handle{handle_} {}
    NestedTask(const NestedTask&) = delete;
    NestedTask& operator=(const NestedTask&) = delete;
    ~NestedTask() {
        if (handle) {
            handle.destroy();
        }
    }
};

// The three packet streams, whose handlers read different records for some opcodes.
enum class Stream : u32 { Graphics, Compute, Constant };

template <typename T>
constexpr size_t Words = sizeof(T) / sizeof(u32);

// Dwords of the fixed record a stream's handler reads for `opcode`, header included; 1 for
// packets read as a header only and for opcodes the stream does not handle (which fail on their
// own). Payloads behind the fixed part are sized by the handler from the packet length.
constexpr size_t RecordWords(Stream stream, PM4ItOpcode opcode) {
    using enum PM4ItOpcode;
    switch (opcode) {
    case SetConfigReg:
    case SetContextReg:
    case SetUconfigReg:
    case SetShReg:
        return Words<PM4CmdSetData>;
    case SetQueueReg:
        return Words<PM4CmdSetQueueReg>;
    case SetBase:
        return Words<PM4CmdSetBase>;
    case IndexType:
        return Words<PM4CmdDrawIndexType>;
    case IndexBase:
        return Words<PM4CmdDrawIndexBase>;
    case IndexBufferSize:
        return Words<PM4CmdDrawIndexBufferSize>;
    case NumInstances:
        return Words<PM4CmdDrawNumInstances>;
    case CondExec:
        return Words<PM4CmdCondExec>;
    case IndirectBuffer:
    case IndirectBufferConst:
        return Words<PM4CmdIndirectBuffer>;
    case Rewind:
        return Words<PM4CmdRewind>;
    case DrawIndex2:
        return Words<PM4CmdDrawIndex2>;
    case DrawIndexOffset2:
        return Words<PM4CmdDrawIndexOffset2>;
    case DrawIndexAuto:
        return Words<PM4CmdDrawIndexAuto>;
    case DrawIndirect:
    case DrawIndexIndirect:
        return Words<PM4CmdDrawIndirect>;
    case DrawIndirectMulti:
    case DrawIndexIndirectMulti:
        return Words<PM4CmdDrawIndirectMulti>;
    case DrawIndexIndirectCountMulti:
        return Words<PM4CmdDrawIndexIndirectCountMulti>;
    case DispatchDirect:
        return Words<PM4CmdDispatchDirect>;
    case DispatchIndirect:
        return stream == Stream::Compute ? Words<PM4CmdDispatchIndirectMec>
                                         : Words<PM4CmdDispatchIndirect>;
    case EventWrite:
        // The address words follow only for the sampling events; the handler checks those.
        return stream == Stream::Compute ? 1 : 2;
    case EventWriteEop:
        return Words<PM4CmdEventWriteEop>;
    case EventWriteEos:
        return Words<PM4CmdEventWriteEos>;
    case ReleaseMem:
        return Words<PM4CmdReleaseMem>;
    case WriteData:
        return Words<PM4CmdWriteData>;
    case CopyData:
        return Words<PM4CmdCopyData>;
    case DmaData:
        return Words<PM4DmaData>;
    case MemSemaphore:
        return Words<PM4CmdMemSemaphore>;
    case WaitRegMem:
        return Words<PM4CmdWaitRegMem>;
    case StrmoutBufferUpdate:
        return Words<PM4CmdStrmoutBufferUpdate>;
    case WriteConstRam:
        return Words<PM4WriteConstRam>;
    case DumpConstRam:
        return Words<PM4DumpConstRam>;
    default:
        return 1;
    }
}

// The record sizes of every opcode of every stream, worked out once: the walks ask for each
// packet, so the answer is a load rather than the switch above.
inline constexpr std::array<std::array<u8, 256>, 3> RecordWordTable = [] {
    std::array<std::array<u8, 256>, 3> table{};
    for (u32 stream = 0; stream < table.size(); ++stream) {
        for (u32 opcode = 0; opcode < 256; ++opcode) {
            const size_t words =
                RecordWords(static_cast<Stream>(stream), static_cast<PM4ItOpcode>(opcode));
            if (words > 0xFF) {
                throw "a record does not fit the table";
            }
            table[stream][opcode] = static_cast<u8>(words);
        }
    }
    return table;
}();

// Logs the first short packet of each stream and opcode; always true.
bool RefuseShortPacket(Stream stream, PM4ItOpcode opcode, size_t packet_words, size_t needed);

// True, logging the first one of each stream and opcode, when a packet of `packet_words` dwords is
// shorter than the record its handler reads; such a packet is dropped.
inline bool TooShort(Stream stream, PM4ItOpcode opcode, size_t packet_words) {
    const u32 op = static_cast<u32>(opcode);
    const size_t needed =
        op < 256 ? RecordWordTable[static_cast<u32>(stream)][op] : RecordWords(stream, opcode);
    if (packet_words >= needed) [[likely]] {
        return false;
    }
    return RefuseShortPacket(stream, opcode, packet_words, needed);
}

// An indirect buffer called at `ib_depth` that would nest deeper than the command processor allows
// is dropped; the first one dropped for each flag is logged, so a buffer that calls itself cannot
// flood the log. `ring` names the walk in that message.
inline bool NestsTooDeep(u32 ib_depth, std::atomic<bool>& logged, std::string_view ring) {
    if (ib_depth + 1 < Liverpool::MaxIndirectDepth) {
        return false;
    }
    if (!logged.exchange(true)) {
        LOG_ERROR(Render, "{} indirect buffers nested deeper than {}; dropped", ring,
                  Liverpool::MaxIndirectDepth);
    }
    return true;
}

// A DISPATCH_DIRECT's group counts and initiator become the dispatch state of the compute program.
inline void LoadDispatch(ComputeProgram& cs, const PM4CmdDispatchDirect& dispatch) {
    cs.dispatch_initiator = dispatch.dispatch_initiator;
    cs.dim_x = dispatch.dim_x;
    cs.dim_y = dispatch.dim_y;
    cs.dim_z = dispatch.dim_z;
}

// Runs `write`, which stores `size` bytes of guest memory at `address` from the command-processor
// thread, between the rasterizer's notices, so the copies it keeps of that range see the change.
template <typename Rasterizer, typename Write>
void WriteBetweenNotices(Rasterizer* rasterizer, VAddr address, u64 size, Write&& write) {
    if (rasterizer) {
        rasterizer->BeforeGpuThreadWrite(address, size);
    }
    write();
    if (rasterizer) {
        rasterizer->OnGpuThreadWrite(address, size);
    }
}

// Brackets a rasterizer call with a host debug scope when the rasterizer records markers; the
// scope's name is formatted by `name` only then.
// Every draw packet opens one: the test stays in line at the packet's handler, the rare marker
// work behind a call.
template <typename Rasterizer>
class MarkerScope {
public:
    // The name is taken by value, so that a small one is made only where it is used.
    template <typename Name>
    [[gnu::always_inline]] MarkerScope(Rasterizer* rasterizer_, Name name)
        : rasterizer{rasterizer_ != nullptr && rasterizer_->host_markers_enabled ? rasterizer_
                                                                                : nullptr} {
        if (rasterizer) [[unlikely]] {
            Begin(name);
        }
    }
    [[gnu::always_inline]] ~MarkerScope() {
        if (rasterizer) [[unlikely]] {
            End();
        }
    }
    MarkerScope(const MarkerScope&) = delete;
    MarkerScope& operator=(const MarkerScope&) = delete;

private:
    template <typename Name>
    [[gnu::noinline]] void Begin(Name name) {
        rasterizer->ScopeMarkerBegin(name());
    }
    [[gnu::noinline]] void End() {
        rasterizer->ScopeMarkerEnd();
    }

    Rasterizer* rasterizer;
};

// Guest words that the game or another engine may change while the ring polls them are read and
// written atomically.
template <typename T>
std::atomic_ref<T> GuestWord(VAddr address) {
    return std::atomic_ref<T>{*reinterpret_cast<T*>(address)};
}

inline bool IsMemory(DmaDataSrc sel) {
    return sel == DmaDataSrc::Memory || sel == DmaDataSrc::MemoryUsingL2;
}

inline bool IsMemory(DmaDataDst sel) {
    return sel == DmaDataDst::Memory || sel == DmaDataDst::MemoryUsingL2;
}

} // namespace AmdGpu::Walk
