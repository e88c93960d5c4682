// One scalar instruction per case of the scalar translation tests, found by the assembler's text.
s_add_u32 s0, s1, s2
s_add_i32 s0, s1, s2
s_addc_u32 s0, s1, s2
s_sub_u32 s0, s1, s2
s_sub_i32 s0, s1, s2
s_subb_u32 s0, s1, s2
s_min_u32 s0, s1, s2
s_min_i32 s0, s1, s2
s_max_u32 s0, s1, s2
s_max_i32 s0, s1, s2
s_mul_i32 s0, s1, s2
s_cselect_b32 s0, s1, s2
s_cselect_b64 s[0:1], s[2:3], s[4:5]
s_and_b32 s0, s1, s2
s_andn2_b32 s0, s1, s2
s_nand_b32 s0, s1, s2
s_or_b32 s0, s1, s2
s_xor_b32 s0, s1, s2
s_not_b32 s0, s1
s_lshl_b32 s0, s1, s2
s_lshr_b32 s0, s1, s2
s_ashr_i32 s0, s1, s2
s_lshl_b64 s[0:1], s[2:3], s4
s_ashr_i64 s[0:1], s[2:3], s4
s_bfm_b32 s0, s1, s2
s_bfe_u32 s0, s1, s2
s_bfe_i32 s0, s1, s2
s_absdiff_i32 s0, s1, s2
s_abs_i32 s0, s1
s_brev_b32 s0, s1
s_bcnt1_i32_b32 s0, s1
s_bcnt1_i32_b64 s0, s[2:3]
s_ff1_i32_b32 s0, s1
s_ff1_i32_b64 s0, s[2:3]
s_flbit_i32_b32 s0, s1
s_flbit_i32_b64 s0, s[2:3]
s_bitset0_b32 s0, s1
s_bitset1_b32 s0, s1
s_bitset0_b64 s[0:1], s2
s_bitset1_b64 s[0:1], s2
s_mov_b32 s0, s1
s_mov_b32 s0, -1
s_mov_b32 s0, 0x12345678
s_mov_b64 s[0:1], s[2:3]
s_mov_b64 s[0:1], -1
s_mov_b64 s[0:1], 0x80000000
s_mov_b64 exec, s[2:3]
s_not_b64 s[0:1], s[2:3]
s_and_b64 s[0:1], s[2:3], s[4:5]
s_andn2_b64 s[0:1], s[2:3], s[4:5]
s_nand_b64 s[0:1], s[2:3], s[4:5]
s_or_b64 s[0:1], s[2:3], s[4:5]
s_orn2_b64 s[0:1], s[2:3], s[4:5]
s_nor_b64 s[0:1], s[2:3], s[4:5]
s_xor_b64 s[0:1], s[2:3], s[4:5]
s_xnor_b64 s[0:1], s[2:3], s[4:5]
s_and_saveexec_b64 s[0:1], s[0:1]
s_orn2_saveexec_b64 s[0:1], s[2:3]
s_or_saveexec_b64 s[0:1], s[2:3]
s_movk_i32 s0, 0x8000
s_cmovk_i32 s0, 0x1234
s_addk_i32 s0, 0x1
s_mulk_i32 s0, 0xfffe
s_cmpk_eq_u32 s0, 0x8000
s_cmpk_lt_i32 s0, 0x1
s_cmpk_gt_u32 s0, 0x1
s_cmp_lt_i32 s1, s2
s_cmp_lt_u32 s1, s2
s_cmp_eq_u32 s1, s2
s_cmp_ge_i32 s1, s2
s_bitcmp0_b32 s1, s2
s_bitcmp1_b32 s1, s2
s_bitcmp1_b64 s[2:3], s4
s_wqm_b64 s[0:1], s[2:3]
s_memtime s[0:1]
s_getpc_b64 s[0:1]
s_load_dwordx4 s[8:11], s[2:3], 0x4
s_buffer_load_dword s0, s[4:7], s1
s_buffer_load_dwordx2 s[0:1], s[4:7], 0x3
s_load_dword s0, s[2:3], 0x100
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 1)
s_sendmsg 0x2
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT_CUT, 0)
s_sendmsg sendmsg(MSG_SYSMSG, SYSMSG_OP_ECC_ERR_INTERRUPT)
s_barrier
s_setprio 2
s_sleep 1
s_nop 0
s_waitcnt vmcnt(0)
s_orn2_b32 s0, s1, s2
s_mov_b32 exec_lo, s1
s_add_u32 s0, s0, s1
s_add_u32 s4, s1, s0
s_mov_b32 s2, s0
s_add_u32 s3, s0, s2
s_mov_b64 s[2:3], s[0:1]
s_lshl_b32 s0, s1, 33
s_lshl_b64 s[0:1], s[2:3], 0x41
s_bfe_u32 s0, s1, 0x280008
