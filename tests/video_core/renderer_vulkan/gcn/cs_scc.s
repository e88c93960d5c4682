// Cases of SCC read where it was written earlier. Each case first leaves SCC at the opposite
// of what its producer writes, at the end of a block of its own, and stores what it read into
// words of the output. Inputs: s12 = 0xFFFFFFFF, s13 = 1, s14 = 0x7FFFFFFF, s15 = 0.
  s_mov_b32 vcc_hi, 0x5cc
  s_buffer_load_dwordx4 s[12:15], s[0:3], 0x0
  s_waitcnt lgkmcnt(0)

// 0: read after instructions that leave SCC alone, the vector ALU among them.
  s_cmp_lg_u32 s12, s12
  s_branch case0
case0:
  s_add_u32 s20, s12, s13
  s_mov_b32 s21, s14
  s_mul_i32 s21, s21, 3
  v_mov_b32 v2, s21
  s_movk_i32 s23, 0x5
  s_cselect_b32 s22, s23, 22
  v_mov_b32 v1, s22
  buffer_store_dword v1, off, s[4:7], 0 offset:0

// 1: written at the end of a block that runs into the next, which branches on it (EXEC is
// never zero here).
  s_cmp_eq_u32 s12, s12
  s_cbranch_execz case1_branch
  s_add_i32 s24, s13, s13
case1_branch:
  s_mov_b32 s25, 100
  s_cbranch_scc1 case1_done
  s_mov_b32 s25, 200
case1_done:
  v_mov_b32 v1, s25
  buffer_store_dword v1, off, s[4:7], 0 offset:4

// 2: written at the end of a block that runs into the next, which selects on it.
  s_cmp_lg_u32 s12, s12
  s_cbranch_execz case2_select
  s_lshr_b32 s26, s12, 4
case2_select:
  s_mov_b32 s27, s13
  s_cselect_b32 s28, 7, 8
  v_mov_b32 v1, s28
  buffer_store_dword v1, off, s[4:7], 0 offset:8

// 3: a 64-bit add, its carry read by s_addc_u32, whose own carry is read after.
  s_cmp_lg_u32 s12, s12
  s_branch case3
case3:
  s_add_u32 s30, s12, s13
  s_addc_u32 s31, s13, s15
  s_cselect_b32 s29, 1, 2
  v_mov_b32 v1, s30
  buffer_store_dword v1, off, s[4:7], 0 offset:12
  v_mov_b32 v1, s31
  buffer_store_dword v1, off, s[4:7], 0 offset:16
  v_mov_b32 v1, s29
  buffer_store_dword v1, off, s[4:7], 0 offset:20

// 4: an overflowing add whose SCC a compare overwrites unread.
  s_cmp_eq_u32 s12, s12
  s_branch case4
case4:
  s_add_i32 s32, s14, s13
  s_cmp_eq_u32 s15, s13
  s_cselect_b32 s33, 1, 2
  v_mov_b32 v1, s32
  buffer_store_dword v1, off, s[4:7], 0 offset:24
  v_mov_b32 v1, s33
  buffer_store_dword v1, off, s[4:7], 0 offset:28

// 5: SCC as a source operand, overwritten after.
  s_cmp_lg_u32 s12, s12
  s_branch case5
case5:
  s_xor_b32 s34, s12, s15
  s_mov_b32 s35, s13
  s_mov_b32 s36, src_scc
  s_cmp_eq_u32 s15, s15
  v_mov_b32 v1, s36
  buffer_store_dword v1, off, s[4:7], 0 offset:32

// 6: not SCC: SGPRs written by scalar instructions and read at once by memory instructions, as
// an offset and as a descriptor.
  s_mov_b64 s[40:41], s[4:5]
  s_mov_b64 s[42:43], s[6:7]
  s_mov_b32 s44, 8
  s_buffer_load_dword s45, s[0:3], s44
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v1, s45
  buffer_store_dword v1, off, s[40:43], 0 offset:36
  s_endpgm
