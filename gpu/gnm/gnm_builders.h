/*
 * Declares the functions that turn draw, dispatch, shader and marker calls into packets in memory
 * the caller supplies; nothing is submitted here. Finished graphics buffers go on to the submit
 * calls in gnm_driver.cpp, which refuse an empty buffer or one above 0x3FFFFC bytes (1,048,575
 * dwords), and which for a flip need the last 64 dwords to be the prepare-flip packet. Return
 * conventions differ between the groups below, so check which one applies before testing a result.
 */
#pragma once

#include "common/types.h"

// Packet builders the game's GNM library calls to fill its command buffers. Each writes a fixed
// packet sequence into the game's span and returns 0, or -1 without writing when the span or an
// argument is wrong.
namespace Libraries::GnmDriver {

// Max is one past the last stage, so valid stages are 0 to 6. The builders take shader_stage as a
// plain u32, so the compiler does not stop a value outside this range.
enum class ShaderStages : u32 { Cs = 0, Ps = 1, Vs = 2, Gs = 3, Es = 4, Hs = 5, Ls = 6, Max = 7 };

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, uintptr_t index_addr, u32 flags,
                    u32 type);
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
// Carries no index address, unlike sceGnmDrawIndex, so the index buffer has to be set by other
// means.
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags);
s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                       u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags);
s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                 u32 flags);
// count_addr is where the draw count lies, not the count itself, so max_count is the only bound
// known while the packet is built.
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 shader_stage, u32 vertex_sgpr_offset,
                                      u32 instance_sgpr_offset, u32 flags);

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags);
s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags);
// args is 64 bits wide where sceGnmDispatchIndirect takes a 32-bit data_offset, so the two calls
// are not interchangeable.
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 modifier);

// The register block comes without a length: size describes cmdbuf only, so the caller must supply
// the whole block.
s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier);
s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier);
s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 shader_modifier);
s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config);
s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config);
s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 shader_modifier);
s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier);
s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier);
s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id);

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color);
s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
// Writing packets into a compute ring does not start them. sceGnmDingDong hands over the dwords
// between the last offset and the new one: going from 16 to 48 passes on 32 dwords.
s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size);
// When a flip is submitted, the driver finds a buffer's label at the handle's label base plus
// buf_idx * 8, so index 2 lies at base + 16.
s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx);
s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, uintptr_t addr, u32 mask, u32 cmp_func,
                               u32 ref);
s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode);
s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size);

// Default-state blocks: the number of dwords written, or 0 when the span does not fit.
u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size);
// Zero means failure here, the reverse of the s32 builders, so a check for a nonzero error code
// would misread success.
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalSize();
u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size);

uintptr_t sceGnmGetTheTessellationFactorRingBufferBaseAddress();
// The result is a mask, not a status, so the -1 convention does not apply.
u32 sceGnmLogicalCuMaskToPhysicalCuMask(u64 unused, u32 logical_cu_mask);

} // namespace Libraries::GnmDriver
