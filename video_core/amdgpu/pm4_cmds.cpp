/*
 * Holds the out-of-line half of the command packet records: address decoding that depends on a
 * packet's mode, fence sizes and values, the memory or register wait test, and the clocks that
 * fences can store. Fence signalling asks for the size first and for the value only when there is
 * something to write. The clock values are sampled at the moment the value is asked for, not when
 * the packet was recorded.
 */
#include "video_core/amdgpu/pm4_cmds.h"

#include <atomic>
#include <chrono>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/tsc.h"

namespace AmdGpu {

// Only the two patch table bases carry an address; for the partition indices the same words mean
// something else. The upper word contributes 16 bits, giving a 48-bit address.
u64 PM4CmdSetBase::Address() const {
    ASSERT(base_index == BaseIndex::DisplayListPatchTable ||
           base_index == BaseIndex::DrawIndexIndirPatchTable);
    return (u64{address1 & 0xFFFF} << 32) | address0;
}

u64 PM4CmdEventWrite::Address() const {
    ASSERT(event_index == EventIndex::ZpassDone || event_index == EventIndex::SamplePipelineStat ||
           event_index == EventIndex::SampleStreamoutStatSx);
    return (u64{address_hi} << 32) | address_lo;
}

u32 FenceWriteSize(DataSelect data_sel) {
    switch (data_sel) {
    case DataSelect::Data32Low:
        return 4;
    case DataSelect::Data64:
    case DataSelect::GpuClock64:
    case DataSelect::PerfCounter:
        return 8;
    default:
        return 0;
    }
}

// A data select without a value here, such as GdsMemStore, does not return, although
// FenceWriteSize answers 0 for it.
u64 FenceValue(DataSelect data_sel, u32 data_lo, u32 data_hi) {
    switch (data_sel) {
    case DataSelect::None:
        return 0;
    case DataSelect::Data32Low:
        return data_lo;
    case DataSelect::Data64:
        return (u64{data_hi} << 32) | data_lo;
    case DataSelect::GpuClock64:
        return GetGpuClock64();
    case DataSelect::PerfCounter:
        return GetGpuPerfCounter();
    default:
        UnreachableDataSelect(static_cast<u32>(data_sel));
    }
}

u32 PM4CmdEventWriteEop::WriteSize() const {
    return FenceWriteSize(data_sel);
}

u64 PM4CmdEventWriteEop::Value() const {
    return FenceValue(data_sel, data_lo, data_hi);
}

void UnreachableDataSelect(u32 data_sel) {
    UNREACHABLE_MSG("data_sel = {}", data_sel);
}

void UnreachableInterruptSelect(u32 int_sel) {
    UNREACHABLE_MSG("int_sel = {}", int_sel);
}

void AssertIrqOnlyWithoutData(bool ok) {
    ASSERT(ok);
}

// The mask applies to the polled value but not to the reference. With mask 0xFF, a value of 0x1234
// equals a reference of 0x34, while a reference of 0x1234 could never match. Comparisons are
// unsigned.
bool PM4CmdWaitRegMem::TestValue(u32 value) const {
    const u32 masked = value & mask;
    switch (function) {
    case Function::Always:
        return true;
    case Function::LessThan:
        return masked < ref;
    case Function::LessThanEqual:
        return masked <= ref;
    case Function::Equal:
        return masked == ref;
    case Function::NotEqual:
        return masked != ref;
    case Function::GreaterThanEqual:
        return masked >= ref;
    case Function::GreaterThan:
        return masked > ref;
    default:
        UNREACHABLE();
    }
}

bool PM4CmdWaitRegMem::Test(std::span<const u32> regs) const {
    u32 value;
    if (mem_space == MemSpace::Memory) {
        // The game writes the word from its own threads while the ring polls it.
        value = std::atomic_ref<u32>{*reinterpret_cast<u32*>(Address())}.load();
    } else {
        // The register field reaches past the register file; what lies beyond reads as 0.
        value = reg < regs.size() ? regs[reg] : 0;
    }
    return TestValue(value);
}

// `offset` is the length the packet claims, not its position in the submission.
std::span<const u32> PacketPastEnd(size_t offset, size_t remaining) {
    LOG_ERROR(Lib_GnmDriver,
              ": packet length exceeds remaining submission size. Packet dword count={}, "
              "remaining submission dwords={}",
              offset, remaining);
    return {};
}

u64 GetGpuClock64() {
    // The clock's divider stays 1, so the GPU clock is the host clock in nanoseconds.
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
}

// Whole seconds are split off first because count * 800'000'000 would wrap 64 bits once count
// passes about 23 billion. `frequency` must not be zero.
u64 ConvertTscTo800MHz(u64 count, u64 frequency) {
    constexpr u64 Target = 800'000'000;
    const u64 seconds = count / frequency;
    const u64 remainder = count % frequency;
    u64 fraction;
    if (frequency <= Target) {
        // remainder < frequency <= Target: scale by the quotient and the remainder of the ratio.
        const u64 q = Target / frequency;
        // At 300 MHz, q is 2 and r is 200 million. A count of 450 million leaves 1 second and a
        // remainder of 150 million, so the fraction is 300 million + 100 million and the result
        // 1200 million ticks. Both factors of remainder * r stay below 800 million, so the product
        // fits in 64 bits.
        const u64 r = Target % frequency;
        fraction = remainder * q + (remainder * r) / frequency;
    } else {
        // Above 800 MHz the remainder has no fixed bound, so the product is formed in 128 bits.
        fraction = static_cast<u64>((static_cast<unsigned __int128>(remainder) * Target) / frequency);
    }
    return seconds * Target + fraction;
}

u64 GetGpuPerfCounter() {
    // The runtime's counter and frequency, so the value lines up with the game's own reads.
    return ConvertTscTo800MHz(Libraries::Kernel::sceKernelReadTsc(),
                              Libraries::Kernel::sceKernelGetTscFrequency());
}

} // namespace AmdGpu
