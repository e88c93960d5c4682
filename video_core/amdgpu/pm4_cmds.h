/*
 * Describes the layout of the GPU command packets a guest submits, with small accessors that join
 * split addresses and decode lengths. A walk reads a header word, takes its type and opcode, views
 * the packet through the matching record and moves on with NextPacket. Field order and width are
 * the contract: a member added, widened or padded makes the fields after it read the wrong guest
 * bits. Fence packets add behaviour on top of layout, passing the decoded address and value to
 * callbacks supplied by the ring that runs them.
 */
#pragma once

#include <cstring>
#include <span>

#include "common/types.h"

namespace AmdGpu {

// Every record here is an overlay on the guest's command words: interpreters cast the address of a
// header word to the record and read fields in place.

enum class PM4ItOpcode : u32 {
#define PM4_OPCODE(name, value) name = value,
#include "video_core/amdgpu/pm4_opcodes.inc"
#undef PM4_OPCODE
    // Declared outside the included list; adding the same name there as well would be a duplicate
    // enumerator.
    CondIndirectBuffer = 0x3F,
};

enum class PM4Predicate : u32 { PredDisable = 0, PredEnable = 1 };
enum class PM4ShaderType : u32 { ShaderGraphics = 0, ShaderCompute = 1 };

// Bit-fields fill from the low bit up, so `type` lands in bits 30 and 31, the same place as in the
// type 3 header.
struct PM4Type0Header {
    u32 base : 16;
    u32 count : 14;
    u32 type : 2;

    // The count is stored minus one and does not wrap here: 0x3FFF means 16384 words, unlike in a
    // type 3 header.
    u32 NumWords() const {
        return count + 1;
    }
};

union PM4Type3Header {
    struct {
        PM4Predicate predicate : 1;
        PM4ShaderType shader_type : 1;
        u32 : 6;
        PM4ItOpcode opcode : 8;
        u32 count : 14;
        u32 type : 2;
    };
    u32 raw;

    // A count of 0x3FFF wraps to 0: the packet is then the header alone.
    u32 NumWords() const {
        // The words after the header, not counting the header itself. A count of 0 gives 1 and
        // 0x3FFE gives 0x3FFF.
        return (count + 1) & 0x3FFF;
    }
};

// Read `type` first and then the matching view. The two top bits are at the same place in each
// form, while the other fields overlap with different meanings.
union PM4Header {
    u32 raw;
    PM4Type0Header type0;
    PM4Type3Header type3;
    struct {
        u32 : 30;
        u32 type : 2;
    };
};
static_assert(sizeof(PM4Header) == 4);

// Register base of each SET packet's register space.
inline constexpr u32 ConfigRegBase = 0x2000;
// SET packets hold offsets, not register numbers: offset 0x10 in the context space is register
// 0xA010.
inline constexpr u32 ShRegBase = 0x2C00;
inline constexpr u32 ContextRegBase = 0xA000;
inline constexpr u32 UconfigRegBase = 0xC000;

struct PM4CmdNop {
    enum PayloadType : u32 {
        DebugMarkerPush = 0x68750001,
        DebugMarkerPop = 0x68750002,
        DebugSetMarker = 0x68750003,
        SetVsharpInUdata = 0x68750004,
        SetTsharpInUdata = 0x68750005,
        SetSsharpInUdata = 0x68750006,
        DebugColorMarkerPush = 0x6875000E,
        PatchedFlip = 0x68750776,
        PrepareFlip = 0x68750777,
        PrepareFlipLabel = 0x68750778,
        PrepareFlipInterrupt = 0x68750780,
        PrepareFlipInterruptLabel = 0x68750781,
    };

    PM4Type3Header header;
    // Adds nothing to the record's size. Check NumWords() before reading: when it is 0, the first
    // word here already belongs to the next packet.
    u32 data_block[0];
};

// The offset word counts towards NumWords(), so the number of register values is NumWords() - 1. A
// header count of 2 means three words after the header: the offset and two values for consecutive
// registers.
struct PM4CmdSetData {
    PM4Type3Header header;
    union {
        struct {
            u32 reg_offset : 16;
            u32 : 12;
            u32 index : 4;
        };
        u32 raw;
    };
    u32 data[0];
};

struct PM4CmdSetQueueReg {
    PM4Type3Header header;
    u32 reg_offset : 8;
    u32 : 7;
    u32 defer_exec : 1;
    u32 vqid : 10;
    u32 : 6;
    u32 data[0];
};

// `base_index` decides what the two address words hold, so use Address() only after checking for
// one of the two patch tables.
struct PM4CmdSetBase {
    enum class BaseIndex : u32 {
        DisplayListPatchTable = 0,
        DrawIndexIndirPatchTable = 1,
        GdsPartition = 2,
        CePartition = 3,
    };
    PM4Type3Header header;
    union {
        struct {
            BaseIndex base_index : 4;
            u32 : 28;
        };
        u32 dw1;
    };
    u32 address0;
    u32 address1;

    u64 Address() const;
};

struct PM4CmdDrawIndexBufferSize {
    PM4Type3Header header;
    u32 num_indices;
};

// The address is split into two words because a u64 placed after the 4-byte header would be
// aligned to 8 and shift away from the guest's layout.
struct PM4CmdDrawIndexBase {
    PM4Type3Header header;
    u32 addr_lo;
    u32 addr_hi;
};

struct PM4CmdDrawIndexType {
    PM4Type3Header header;
    union {
        struct {
            u32 index_type : 2;
            u32 swap_mode : 2;
            u32 : 28;
        };
        u32 raw;
    };
};

struct PM4CmdDrawNumInstances {
    PM4Type3Header header;
    u32 num_instances;
};

// Carries its own index buffer address, so it does not depend on an earlier PM4CmdDrawIndexBase.
struct PM4CmdDrawIndex2 {
    PM4Type3Header header;
    u32 max_size;
    u32 index_base_lo;
    u32 index_base_hi;
    u32 index_count;
    u32 draw_initiator;
};

// Holds an offset into the index buffer instead of an address. The buffer comes from an earlier
// PM4CmdDrawIndexBase, so the order of the two packets matters.
struct PM4CmdDrawIndexOffset2 {
    PM4Type3Header header;
    u32 max_size;
    u32 index_offset;
    u32 index_count;
    u32 draw_initiator;
};

struct PM4CmdDrawIndexAuto {
    PM4Type3Header header;
    u32 index_count;
    u32 draw_initiator;
};

// `data_offset` is relative to the base set by an earlier PM4CmdSetBase. The two location fields
// name the registers that receive the vertex and instance offsets fetched from memory; they are
// not the offsets themselves.
struct PM4CmdDrawIndirect {
    PM4Type3Header header;
    u32 data_offset;
    union {
        struct {
            u32 base_vtx_loc : 16;
            u32 : 16;
        };
        u32 dw2;
    };
    union {
        struct {
            u32 start_inst_loc : 16;
            u32 : 16;
        };
        u32 dw3;
    };
    u32 draw_initiator;
};
using PM4CmdDrawIndexIndirect = PM4CmdDrawIndirect;

// Shares its first four words with PM4CmdDrawIndirect, but count and stride come before the
// initiator, which moves from word 4 to word 6. The two records cannot stand in for each other.
struct PM4CmdDrawIndirectMulti {
    PM4Type3Header header;
    u32 data_offset;
    union {
        struct {
            u32 base_vtx_loc : 16;
            u32 : 16;
        };
        u32 dw2;
    };
    union {
        struct {
            u32 start_inst_loc : 16;
            u32 : 16;
        };
        u32 dw3;
    };
    u32 count;
    u32 stride;
    u32 draw_initiator;
};
using PM4CmdDrawIndexIndirectMulti = PM4CmdDrawIndirectMulti;

// The extra control word moves `count` to word 5, one later than in PM4CmdDrawIndirectMulti.
// `count_indirect_enable` tells whether the draw count is to be read from the count address.
struct PM4CmdDrawIndexIndirectCountMulti {
    PM4Type3Header header;
    u32 data_offset;
    union {
        struct {
            u32 base_vtx_loc : 16;
            u32 : 16;
        };
        u32 dw2;
    };
    union {
        struct {
            u32 start_inst_loc : 16;
            u32 : 16;
        };
        u32 dw3;
    };
    union {
        struct {
            u32 draw_index_loc : 16;
            u32 : 14;
            u32 count_indirect_enable : 1;
            u32 draw_index_enable : 1;
        };
        u32 dw4;
    };
    u32 count;
    u32 count_addr_lo;
    u32 count_addr_hi;
    u32 stride;
    u32 draw_initiator;

    // The guest places this 64-bit field on a 4-byte boundary, so it is read in two halves.
    u64 CountAddress() const {
        return (u64{count_addr_hi} << 32) | count_addr_lo;
    }
};
// Ten words of 4 bytes. A u64 member for the count address would make the compiler insert padding
// and fail this check.
static_assert(sizeof(PM4CmdDrawIndexIndirectCountMulti) == 40);

struct PM4CmdDispatchDirect {
    PM4Type3Header header;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 dispatch_initiator;
};

struct PM4CmdDispatchIndirect {
    PM4Type3Header header;
    u32 data_offset;
    u32 dispatch_initiator;
};

// Holds a full address in two words where PM4CmdDispatchIndirect holds one offset, so the
// initiator sits at word 3 instead of word 2. The reader has to know which form it faces before
// casting.
struct PM4CmdDispatchIndirectMec {
    PM4Type3Header header;
    u32 address0;
    u32 address1;
    u32 dispatch_initiator;
};

// Packets store this in 6 bits, which can also hold values without an enumerator, such as 9 or 14,
// so a switch over it needs a default.
enum class EventType : u32 {
    SampleStreamoutStats1 = 1,
    SampleStreamoutStats2 = 2,
    SampleStreamoutStats3 = 3,
    CacheFlushTs = 4,
    ContextDone = 5,
    CacheFlush = 6,
    CsPartialFlush = 7,
    VgtStreamoutSync = 8,
    VgtStreamoutReset = 10,
    EndOfPipeIncrDe = 11,
    EndOfPipeIbEnd = 12,
    RstPixCnt = 13,
    VsPartialFlush = 15,
    PsPartialFlush = 16,
    FlushHsOutput = 17,
    FlushLsOutput = 18,
    CacheFlushAndInvTsEvent = 20,
    ZpassDone = 21,
    CacheFlushAndInvEvent = 22,
    PerfcounterStart = 23,
    PerfcounterStop = 24,
    PipelineStatStart = 25,
    PipelineStatStop = 26,
    PerfcounterSample = 27,
    FlushEsOutput = 28,
    FlushGsOutput = 29,
    SamplePipelineStat = 30,
    SoVgtStreamoutFlush = 31,
    SampleStreamoutStats = 32,
    ResetVtxCnt = 33,
    VgtFlush = 36,
    ScSendDbVpz = 39,
    BottomOfPipeTs = 40,
    DbCacheFlushAndInv = 42,
    FlushAndInvDbDataTs = 43,
    FlushAndInvDbMeta = 44,
    FlushAndInvCbDataTs = 45,
    FlushAndInvCbMeta = 46,
    CsDone = 47,
    PsDone = 48,
    FlushAndInvCbPixelData = 49,
    ThreadTraceStart = 51,
    ThreadTraceStop = 52,
    ThreadTraceFlush = 54,
    ThreadTraceFinish = 55,
    PixelPipeStatControl = 56,
    PixelPipeStatDump = 57,
    PixelPipeStatReset = 58,
};

enum class EventIndex : u32 {
    Other = 0,
    ZpassDone = 1,
    SamplePipelineStat = 2,
    SampleStreamoutStatSx = 3,
    CsVsPsPartialFlush = 4,
    EopReserved = 5,
    EosReserved = 6,
    CacheFlush = 7,
};

// Fills the 2-bit field of PM4CmdEventWriteEop completely. The field in PM4CmdReleaseMem has 3
// bits and can hold 4 to 7 as well.
enum class InterruptSelect : u32 { None = 0, IrqOnly = 1, IrqWhenWriteConfirm = 2, IrqUndocumented = 3 };

// Stored in 3 bits, so guest data can also produce 6 and 7, which have no enumerator.
enum class DataSelect : u32 {
    None = 0,
    Data32Low = 1,
    Data64 = 2,
    GpuClock64 = 3,
    PerfCounter = 4,
    GdsMemStore = 5,
};

// What an end-of-pipe fence of the graphics or a compute ring writes for a data select that writes
// to memory: its size in bytes (0 for none) and its value.
u32 FenceWriteSize(DataSelect data_sel);
// Ask for the size first and call this only when it is not 0: GdsMemStore has size 0 but no value,
// and the call would not return.
u64 FenceValue(DataSelect data_sel, u32 data_lo, u32 data_hi);

// The address words belong to the packet only for the event indices that Address() accepts. Other
// events can end after the control word, and what follows is then the next packet.
struct PM4CmdEventWrite {
    PM4Type3Header header;
    union {
        struct {
            EventType event_type : 6;
            u32 : 2;
            EventIndex event_index : 4;
            u32 : 8;
            u32 inv_l2 : 1;
            u32 : 11;
        };
        u32 event_control;
    };
    u32 address_lo;
    u32 address_hi;

    u64 Address() const;
};

struct PM4CmdEventWriteEop {
    PM4Type3Header header;
    union {
        struct {
            EventType event_type : 6;
            u32 : 2;
            EventIndex event_index : 4;
            u32 : 20;
        };
        u32 event_control;
    };
    u32 address_lo;
    // One word shares the upper address bits with the interrupt and data selects, so the address
    // must be taken from the 16-bit field and not from the whole word.
    union {
        struct {
            u32 address_hi : 16;
            u32 : 8;
            InterruptSelect int_sel : 2;
            u32 : 3;
            DataSelect data_sel : 3;
        };
        u32 data_control;
    };
    u32 data_lo;
    u32 data_hi;

    // Gives a 48-bit address: `address_hi` supplies bits 32 to 47. The 64-bit widening comes
    // before the shift, which would otherwise exceed the field's type.
    u64 Address() const {
        return (u64{address_hi} << 32) | address_lo;
    }
    // The value of a data select that writes, and its size in bytes (0 for none).
    u32 WriteSize() const;
    u64 Value() const;

    // Signals the fence now: `write` (address, data, bytes) stores the value and `interrupt` raises
    // the end-of-pipe interrupt.
    template <typename Write, typename Interrupt>
    void SignalFence(Write&& write, Interrupt&& interrupt) const;
};
static_assert(sizeof(PM4CmdEventWriteEop) == 24);

struct PM4CmdEventWriteEos {
    enum class Command : u32 { GdsStore = 1, SignalFence = 2 };

    PM4Type3Header header;
    union {
        struct {
            EventType event_type : 6;
            u32 : 2;
            EventIndex event_index : 4;
            u32 : 20;
        };
        u32 event_control;
    };
    u32 address_lo;
    union {
        struct {
            u32 address_hi : 16;
            u32 : 13;
            Command command : 3;
        };
        u32 cmd_info;
    };
    // The command decides the reading: GdsStore uses the index and size halves, SignalFence the
    // whole word.
    union {
        struct {
            u32 gds_index : 16;
            u32 size : 16;
        };
        u32 data;
    };

    u64 Address() const {
        return (u64{address_hi} << 32) | address_lo;
    }
    // Returns the raw word whatever the command is, so check for SignalFence first.
    u32 DataDWord() const {
        return data;
    }
};

// The selects have a word of their own here, so `address_hi` is a full 32-bit word, unlike in
// PM4CmdEventWriteEop. The select fields are plain integers; cast `data_sel` to DataSelect before
// passing it to FenceWriteSize or FenceValue.
struct PM4CmdReleaseMem {
    PM4Type3Header header;
    union {
        struct {
            u32 event_type : 6;
            u32 : 2;
            u32 event_index : 4;
            u32 tcl1_vol_action_ena : 1;
            u32 tc_vol_action_ena : 1;
            u32 : 1;
            u32 tc_wb_action_ena : 1;
            u32 tcl1__action_ena : 1;
            u32 tc_action_ena : 1;
            u32 : 7;
            u32 cache_policy : 2;
            u32 : 5;
        };
        u32 dw1;
    };
    union {
        struct {
            u32 : 16;
            u32 dst_sel : 2;
            u32 : 6;
            u32 int_sel : 3;
            u32 : 2;
            u32 data_sel : 3;
        };
        u32 dw2;
    };
    u32 address_lo;
    u32 address_hi;
    // The two halves replace the low data word when the packet stores from GDS: `gds_index` is its
    // lower 16 bits and `num_dw` its upper 16.
    union {
        u32 data_lo;
        struct {
            u16 gds_index;
            u16 num_dw;
        };
    };
    u32 data_hi;
};
static_assert(sizeof(PM4CmdReleaseMem) == 28);

// The control word and two address words come before the payload, so it has NumWords() - 3 words.
// A header count of 3 means four words after the header and thus one word of data. With
// `wr_one_addr` set, the words all go to the same address instead of consecutive ones.
struct PM4CmdWriteData {
    PM4Type3Header header;
    union {
        struct {
            u32 : 8;
            u32 dst_sel : 4;
            u32 : 4;
            u32 wr_one_addr : 1;
            u32 : 3;
            u32 wr_confirm : 1;
            u32 : 9;
            u32 engine_sel : 1;
            u32 : 1;
        };
        u32 raw;
    };
    u32 dst_addr_lo;
    u32 dst_addr_hi;
    u32 data[0];

    u64 Address() const {
        return (u64{dst_addr_hi} << 32) | dst_addr_lo;
    }
};

enum class CopyDataSrc : u32 {
    MappedRegister = 0, Memory = 1, TCL2 = 2, Gds = 3, Immediate = 5, Atomic = 6, GdsAtomic0 = 7,
    GdsAtomic1 = 8, GpuClock = 9,
};
enum class CopyDataDst : u32 { MappedRegister = 0, MemorySync = 1, TCL2 = 2, Gds = 3, MemoryAsync = 5 };
enum class CopyDataEngine : u32 { Me = 0, Pfp = 1, Ce = 2 };

// The selects give the address words their meaning: for an immediate source the source words are
// the value itself, and for a mapped register they hold a register number. Decode `src_sel` and
// `dst_sel` before treating either pair as memory.
struct PM4CmdCopyData {
    PM4Type3Header header;
    union {
        struct {
            CopyDataSrc src_sel : 4;
            u32 : 4;
            CopyDataDst dst_sel : 4;
            u32 : 4;
            u32 count_sel : 1;
            u32 : 3;
            u32 wr_confirm : 1;
            u32 : 9;
            CopyDataEngine engine_sel : 2;
        };
        u32 control;
    };
    u32 src_addr_lo;
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;
};

enum class DmaDataSrc : u32 { Memory = 0, Gds = 1, Data = 2, MemoryUsingL2 = 3 };
enum class DmaDataDst : u32 { Memory = 0, Gds = 1, MemoryUsingL2 = 3 };

struct PM4DmaData {
    PM4Type3Header header;
    u32 engine : 1;
    u32 reserved1 : 11;
    u32 src_atc : 1;
    u32 src_cache_policy : 2;
    u32 src_volatile : 1;
    u32 reserved2 : 4;
    DmaDataDst dst_sel : 2;
    u32 reserved3 : 2;
    u32 dst_atc : 1;
    u32 dst_cache_policy : 2;
    u32 dst_volatile : 1;
    u32 reserved4 : 1;
    DmaDataSrc src_sel : 2;
    u32 cp_sync : 1;
    // With the Data source this word is the fill value, and SrcAddress() then has no meaning.
    union {
        u32 src_addr_lo;
        u32 data;
    };
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;
    union {
        struct {
            // 21 bits limit one packet to 2,097,151 bytes; the bits above are flags, so a size
            // must not be read from `command` directly.
            u32 num_bytes : 21;
            u32 dis_wc : 1;
            u32 src_swap : 2;
            u32 dst_swap : 2;
            u32 sas : 1;
            u32 das : 1;
            u32 saic : 1;
            u32 daic : 1;
            u32 raw_wait : 1;
            u32 reserved5 : 1;
        };
        u32 command;
    };

    u64 SrcAddress() const {
        return (u64{src_addr_hi} << 32) | src_addr_lo;
    }
    u64 DstAddress() const {
        return (u64{dst_addr_hi} << 32) | dst_addr_lo;
    }
    u32 NumBytes() const {
        return num_bytes;
    }
};
static_assert(sizeof(PM4DmaData) == 28);

struct PM4CmdMemSemaphore {
    enum class SignalType : u32 { Increment = 0, Write = 1 };
    enum class ClientCode : u32 { CommandProcessor = 0, CommandBuffer = 1, DataBuffer = 2 };
    enum class Select : u32 { SignalSemaphore = 6, WaitSemaphore = 7 };

    PM4Type3Header header;
    union {
        struct {
            u32 : 3;
            // Holds the address divided by 8, because the field starts at bit 3.
            u32 addr_lo : 29;
        };
        u32 dw1;
    };
    union {
        struct {
            u32 addr_hi : 8;
            u32 : 8;
            u32 use_mailbox : 1;
            u32 : 3;
            SignalType signal_type : 1;
            u32 : 3;
            ClientCode client_code : 2;
            u32 : 3;
            Select sem_sel : 3;
        };
        u32 dw2;
    };

    // Clears the low three bits of the raw word rather than using `addr_lo`, which would need
    // shifting back: 0x123D gives 0x1238, whereas the field reads 0x247. With 8 upper bits the
    // address has 40 bits.
    u64 Address() const {
        return (u64{addr_hi} << 32) | (dw1 & ~7u);
    }
};

struct PM4CmdWaitRegMem {
    enum class Function : u32 {
        Always = 0, LessThan = 1, LessThanEqual = 2, Equal = 3, NotEqual = 4, GreaterThanEqual = 5,
        GreaterThan = 6, Reserved = 7,
    };
    enum class MemSpace : u32 { Register = 0, Memory = 1 };
    enum class Engine : u32 { Me = 0, Pfp = 1 };

    PM4Type3Header header;
    union {
        struct {
            Function function : 3;
            u32 : 1;
            MemSpace mem_space : 1;
            u32 : 3;
            Engine engine : 1;
            u32 : 23;
        };
        u32 raw;
    };
    // `mem_space` picks the view: a register number in the low 16 bits, or a memory address whose
    // lowest two bits hold the swap mode.
    union {
        struct {
            u32 reg : 16;
            u32 : 16;
        };
        struct {
            u32 swap : 2;
            u32 poll_addr_lo : 30;
        };
        u32 poll_addr_lo_raw;
    };
    u32 poll_addr_hi;
    u32 ref;
    u32 mask;
    u32 poll_interval;

    // Valid only for the Memory space. Masking with ~3 drops the swap bits, so 0x1002 polls the
    // word at 0x1000.
    u64 Address() const {
        return (u64{poll_addr_hi} << 32) | (poll_addr_lo_raw & ~3u);
    }
    // Compares a value the caller has already fetched, whereas Test() fetches it from memory or
    // from `regs` and then calls this.
    bool TestValue(u32 value) const;
    bool Test(std::span<const u32> regs) const;
};

struct PM4CmdIndirectBuffer {
    PM4Type3Header header;
    u32 ibase_lo;
    union {
        struct {
            u32 ibase_hi : 16;
            u32 : 16;
        };
        u32 dw1;
    };
    union {
        struct {
            // Counted in 32-bit words, not bytes, like the lengths in packet headers. The chain
            // flag and vmid share the word, so `dw2` as a whole is not a size.
            u32 ib_size : 20;
            u32 chain : 1;
            u32 : 3;
            u32 vmid : 8;
        };
        u32 dw2;
    };

    u64 Address() const {
        return (u64{ibase_hi} << 32) | ibase_lo;
    }
    // Uses the guest address directly as a host pointer, so the buffer must be mapped at that same
    // address in this process.
    template <typename T = u32>
    const T* Pointer() const {
        return reinterpret_cast<const T*>(Address());
    }
};

// `exec_count` is the number of following words the condition governs. They are skipped when the
// tested value is zero, so the count has to end on a packet boundary.
struct PM4CmdCondExec {
    PM4Type3Header header;
    union {
        struct {
            u32 : 2;
            u32 bool_addr_lo : 30;
        };
        u32 dw1;
    };
    union {
        struct {
            u32 bool_addr_hi : 16;
            u32 : 12;
            u32 command : 4;
        };
        u32 dw2;
    };
    union {
        struct {
            u32 exec_count : 14;
            u32 : 18;
        };
        u32 dw3;
    };

    // The field starts at bit 2 and holds the address divided by 4, so the raw word is masked
    // instead. The command bits in `dw2` stay out because `bool_addr_hi` covers only 16 bits.
    u64 Address() const {
        return (u64{bool_addr_hi} << 32) | (dw1 & ~3u);
    }
};

struct PM4CmdRewind {
    PM4Type3Header header;
    union {
        struct {
            u32 : 24;
            u32 offload_enable : 1;
            u32 : 6;
            u32 valid : 1;
        };
        u32 raw;
    };

    // Tests bit 31, so a raw word of 0x80000000 is valid. It is an ordinary read of the guest's
    // word; a caller waiting for the guest to set the bit must read it again each time.
    bool Valid() const {
        return valid;
    }
};

struct PM4CmdStrmoutBufferUpdate {
    enum class SourceSelect : u32 { BufferOffset = 0, VgtStrmoutBufferFilledSize = 1, SrcAddress = 2, None = 3 };

    PM4Type3Header header;
    union {
        struct {
            u32 update_memory : 1;
            SourceSelect source_select : 2;
            u32 : 5;
            u32 buffer_select : 2;
            u32 : 22;
        };
        u32 control;
    };
    union {
        struct {
            u32 swap_dst : 2;
            // Holds the address divided by 4. To form a byte address, use `dw2` with its low two
            // bits cleared: 0x2001 gives 0x2000, while this field reads 0x800.
            u32 dst_address_lo : 30;
        };
        u32 dw2;
    };
    u32 dst_address_hi;
    // `source_select` chooses the view: BufferOffset takes the whole word as an offset, and
    // SrcAddress takes it as the low part of an address joined with `src_address_hi`.
    union {
        struct {
            u32 swap_src : 2;
            u32 src_address_lo : 30;
        };
        u32 buffer_offset;
    };
    u32 src_address_hi;
};

// The payload is NumWords() - 1 words, since the offset word is counted too. The offset is in
// bytes while the data comes in 32-bit words.
struct PM4WriteConstRam {
    PM4Type3Header header;
    union {
        struct {
            u32 offset : 16;
            u32 : 16;
        };
        u32 dw1;
    };
    u32 data[0];
};

// Copies in the opposite direction to PM4WriteConstRam, from the constant RAM to memory. The
// length is explicit in `num_dw`, at most 32767 words, because no data follows in the packet.
struct PM4DumpConstRam {
    PM4Type3Header header;
    union {
        struct {
            u32 offset : 16;
            u32 : 16;
        };
        u32 dw1;
    };
    union {
        struct {
            u32 num_dw : 15;
            u32 : 17;
        };
        u32 dw2;
    };
    u32 addr_lo;
    u32 addr_hi;

    u64 Address() const {
        return (u64{addr_hi} << 32) | addr_lo;
    }
};

// Logs a packet that claims more dwords than remain; the walk then ends.
std::span<const u32> PacketPastEnd(size_t offset, size_t remaining);

// The words after a packet of `offset` dwords, or nothing when the packet claims more than remain.
// In line: every packet of every walk steps through here.
inline std::span<const u32> NextPacket(std::span<const u32> span, size_t offset) {
    // A packet that ends exactly at the end is normal: 10 words left and an offset of 10 give an
    // empty span without a log line, while 11 is reported. The check must come first because
    // subspan with an offset past the end is undefined.
    if (offset > span.size()) [[unlikely]] {
        return PacketPastEnd(offset, span.size());
    }
    return span.subspan(offset);
}

// Host system clock in nanoseconds, as the GPU's 64-bit clock.
u64 GetGpuClock64();
// The host time-stamp counter in ticks of an 800 MHz clock.
u64 GetGpuPerfCounter();
// Converts a time-stamp count at `frequency` Hz to 800 MHz ticks without 64-bit overflow.
u64 ConvertTscTo800MHz(u64 count, u64 frequency);

// These helpers are defined in the source file so that the template below can stop on bad values
// without this header including the assertion macros.
[[noreturn]] void UnreachableDataSelect(u32 data_sel);
[[noreturn]] void UnreachableInterruptSelect(u32 int_sel);
void AssertIrqOnlyWithoutData(bool ok);

// Stores the value before raising the interrupt, so a guest thread woken by the interrupt already
// finds the fence written. Both callbacks run inside this call, the write at most once and the
// interrupt at most once.
template <typename Write, typename Interrupt>
void PM4CmdEventWriteEop::SignalFence(Write&& write, Interrupt&& interrupt) const {
    // Must come before the size test: WriteSize() gives 0 for selects 5 to 7, which would then
    // pass silently as a fence without data.
    if (static_cast<u32>(data_sel) > static_cast<u32>(DataSelect::PerfCounter)) {
        UnreachableDataSelect(static_cast<u32>(data_sel));
    }
    const u32 size = WriteSize();
    if (size != 0) {
        const u64 value = Value();
        // The pointer refers to a local, so the callback must copy the bytes before it returns.
        // For a size of 4 it sees the low half of the value, as the host is little-endian.
        write(Address(), &value, size);
    }
    switch (static_cast<InterruptSelect>(static_cast<u32>(int_sel))) {
    case InterruptSelect::None:
        break;
    case InterruptSelect::IrqOnly:
        // An interrupt-only fence must have data select None; the other selects up to PerfCounter
        // have already been written by this point and trip the assertion.
        AssertIrqOnlyWithoutData(static_cast<u32>(data_sel) == static_cast<u32>(DataSelect::None));
        interrupt();
        break;
    case InterruptSelect::IrqWhenWriteConfirm:
        // The write callback has returned by now, which serves as the confirmation this mode waits
        // for.
        interrupt();
        break;
    default:
        UnreachableInterruptSelect(static_cast<u32>(int_sel));
    }
}

} // namespace AmdGpu
