; Instructions of every encoding the PS4's GPU generation has, in the assembler's syntax.
; Each line is checked against what the decoder makes of its encoding.
s_add_u32 s5, s6, s7
s_add_u32 m0, -3, s7
s_sub_u32 s5, s6, s7
s_sub_u32 m0, -3, s7
s_add_i32 s5, s6, s7
s_add_i32 m0, -3, s7
s_sub_i32 s5, s6, s7
s_sub_i32 m0, -3, s7
s_addc_u32 s5, s6, s7
s_addc_u32 m0, -3, s7
s_subb_u32 s5, s6, s7
s_subb_u32 m0, -3, s7
s_min_i32 s5, s6, s7
s_min_i32 m0, -3, s7
s_min_u32 s5, s6, s7
s_min_u32 m0, -3, s7
s_max_i32 s5, s6, s7
s_max_i32 m0, -3, s7
s_max_u32 s5, s6, s7
s_max_u32 m0, -3, s7
s_cselect_b32 s5, s6, s7
s_cselect_b32 m0, -3, s7
s_cselect_b64 s[4:5], s[6:7], s[8:9]
s_cselect_b64 vcc, exec, s[8:9]
s_and_b32 s5, s6, s7
s_and_b32 m0, -3, s7
s_and_b64 s[4:5], s[6:7], s[8:9]
s_and_b64 vcc, exec, s[8:9]
s_or_b32 s5, s6, s7
s_or_b32 m0, -3, s7
s_or_b64 s[4:5], s[6:7], s[8:9]
s_or_b64 vcc, exec, s[8:9]
s_xor_b32 s5, s6, s7
s_xor_b32 m0, -3, s7
s_xor_b64 s[4:5], s[6:7], s[8:9]
s_xor_b64 vcc, exec, s[8:9]
s_andn2_b32 s5, s6, s7
s_andn2_b32 m0, -3, s7
s_andn2_b64 s[4:5], s[6:7], s[8:9]
s_andn2_b64 vcc, exec, s[8:9]
s_orn2_b32 s5, s6, s7
s_orn2_b32 m0, -3, s7
s_orn2_b64 s[4:5], s[6:7], s[8:9]
s_orn2_b64 vcc, exec, s[8:9]
s_nand_b32 s5, s6, s7
s_nand_b32 m0, -3, s7
s_nand_b64 s[4:5], s[6:7], s[8:9]
s_nand_b64 vcc, exec, s[8:9]
s_nor_b32 s5, s6, s7
s_nor_b32 m0, -3, s7
s_nor_b64 s[4:5], s[6:7], s[8:9]
s_nor_b64 vcc, exec, s[8:9]
s_xnor_b32 s5, s6, s7
s_xnor_b32 m0, -3, s7
s_xnor_b64 s[4:5], s[6:7], s[8:9]
s_xnor_b64 vcc, exec, s[8:9]
s_lshl_b32 s5, s6, s7
s_lshl_b32 m0, -3, s7
s_lshl_b64 s[4:5], s[6:7], s8
s_lshl_b64 exec, s[6:7], -1
s_lshr_b32 s5, s6, s7
s_lshr_b32 m0, -3, s7
s_lshr_b64 s[4:5], s[6:7], s8
s_lshr_b64 exec, s[6:7], -1
s_ashr_i32 s5, s6, s7
s_ashr_i32 m0, -3, s7
s_ashr_i64 s[4:5], s[6:7], s8
s_ashr_i64 exec, s[6:7], -1
s_bfm_b32 s5, s6, s7
s_bfm_b32 m0, -3, s7
s_bfm_b64 s[4:5], -8, s8
s_mul_i32 s5, s6, s7
s_mul_i32 m0, -3, s7
s_bfe_u32 s5, s6, s7
s_bfe_u32 m0, -3, s7
s_bfe_i32 s5, s6, s7
s_bfe_i32 m0, -3, s7
s_bfe_u64 s[4:5], s[6:7], s8
s_bfe_u64 exec, s[6:7], -1
s_bfe_i64 s[4:5], s[6:7], s8
s_bfe_i64 exec, s[6:7], -1
s_absdiff_i32 s5, s6, s7
s_absdiff_i32 m0, -3, s7
s_movk_i32 s5, 0x1234
s_movk_i32 vcc_lo, 0xffff
s_cmovk_i32 s5, 0x1234
s_cmovk_i32 vcc_lo, 0xffff
s_cmpk_eq_i32 s5, 0x1234
s_cmpk_eq_i32 vcc_lo, 0xffff
s_cmpk_lg_i32 s5, 0x1234
s_cmpk_lg_i32 vcc_lo, 0xffff
s_cmpk_gt_i32 s5, 0x1234
s_cmpk_gt_i32 vcc_lo, 0xffff
s_cmpk_ge_i32 s5, 0x1234
s_cmpk_ge_i32 vcc_lo, 0xffff
s_cmpk_lt_i32 s5, 0x1234
s_cmpk_lt_i32 vcc_lo, 0xffff
s_cmpk_le_i32 s5, 0x1234
s_cmpk_le_i32 vcc_lo, 0xffff
s_cmpk_eq_u32 s5, 0x1234
s_cmpk_eq_u32 vcc_lo, 0xffff
s_cmpk_lg_u32 s5, 0x1234
s_cmpk_lg_u32 vcc_lo, 0xffff
s_cmpk_gt_u32 s5, 0x1234
s_cmpk_gt_u32 vcc_lo, 0xffff
s_cmpk_ge_u32 s5, 0x1234
s_cmpk_ge_u32 vcc_lo, 0xffff
s_cmpk_lt_u32 s5, 0x1234
s_cmpk_lt_u32 vcc_lo, 0xffff
s_cmpk_le_u32 s5, 0x1234
s_cmpk_le_u32 vcc_lo, 0xffff
s_addk_i32 s5, 0x1234
s_addk_i32 vcc_lo, 0xffff
s_mulk_i32 s5, 0x1234
s_mulk_i32 vcc_lo, 0xffff
s_getreg_b32 s5, 0x1234
s_getreg_b32 vcc_lo, 0xffff
s_setreg_b32 hwreg(HW_REG_TRAPSTS), s5
s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0x3
s_mov_b32 s5, s6
s_mov_b32 s5, 0x1234abcd
s_mov_b64 s[4:5], s[6:7]
s_mov_b64 exec, s[6:7]
s_cmov_b32 s5, s6
s_cmov_b32 s5, 0x1234abcd
s_cmov_b64 s[4:5], s[6:7]
s_cmov_b64 exec, s[6:7]
s_not_b32 s5, s6
s_not_b32 s5, 0x1234abcd
s_not_b64 s[4:5], s[6:7]
s_not_b64 exec, s[6:7]
s_wqm_b32 s5, s6
s_wqm_b32 s5, 0x1234abcd
s_wqm_b64 s[4:5], s[6:7]
s_wqm_b64 exec, s[6:7]
s_brev_b32 s5, s6
s_brev_b32 s5, 0x1234abcd
s_brev_b64 s[4:5], s[6:7]
s_brev_b64 exec, s[6:7]
s_bcnt0_i32_b32 s5, s6
s_bcnt0_i32_b32 s5, 0x1234abcd
s_bcnt0_i32_b64 s5, s[6:7]
s_bcnt0_i32_b64 s5, 0x1234abcd
s_bcnt1_i32_b32 s5, s6
s_bcnt1_i32_b32 s5, 0x1234abcd
s_bcnt1_i32_b64 s5, s[6:7]
s_bcnt1_i32_b64 s5, 0x1234abcd
s_ff0_i32_b32 s5, s6
s_ff0_i32_b32 s5, 0x1234abcd
s_ff0_i32_b64 s5, s[6:7]
s_ff0_i32_b64 s5, 0x1234abcd
s_ff1_i32_b32 s5, s6
s_ff1_i32_b32 s5, 0x1234abcd
s_ff1_i32_b64 s5, s[6:7]
s_ff1_i32_b64 s5, 0x1234abcd
s_flbit_i32_b32 s5, s6
s_flbit_i32_b32 s5, 0x1234abcd
s_flbit_i32_b64 s5, s[6:7]
s_flbit_i32_b64 s5, 0x1234abcd
s_flbit_i32 s5, s6
s_flbit_i32 s5, 0x1234abcd
s_flbit_i32_i64 s5, s[6:7]
s_flbit_i32_i64 s5, 0x1234abcd
s_sext_i32_i8 s5, s6
s_sext_i32_i8 s5, 0x1234abcd
s_sext_i32_i16 s5, s6
s_sext_i32_i16 s5, 0x1234abcd
s_bitset0_b32 s5, s6
s_bitset0_b32 s5, 0x1234abcd
s_bitset0_b64 s[4:5], s6
s_bitset0_b64 s[4:5], 1.0
s_bitset1_b32 s5, s6
s_bitset1_b32 s5, 0x1234abcd
s_bitset1_b64 s[4:5], s6
s_bitset1_b64 s[4:5], 1.0
s_getpc_b64 s[4:5]
s_setpc_b64 s[4:5]
s_swappc_b64 s[4:5], s[6:7]
s_swappc_b64 exec, s[6:7]
s_rfe_b64 s[4:5]
s_and_saveexec_b64 s[4:5], s[6:7]
s_and_saveexec_b64 exec, s[6:7]
s_or_saveexec_b64 s[4:5], s[6:7]
s_or_saveexec_b64 exec, s[6:7]
s_xor_saveexec_b64 s[4:5], s[6:7]
s_xor_saveexec_b64 exec, s[6:7]
s_andn2_saveexec_b64 s[4:5], s[6:7]
s_andn2_saveexec_b64 exec, s[6:7]
s_orn2_saveexec_b64 s[4:5], s[6:7]
s_orn2_saveexec_b64 exec, s[6:7]
s_nand_saveexec_b64 s[4:5], s[6:7]
s_nand_saveexec_b64 exec, s[6:7]
s_nor_saveexec_b64 s[4:5], s[6:7]
s_nor_saveexec_b64 exec, s[6:7]
s_xnor_saveexec_b64 s[4:5], s[6:7]
s_xnor_saveexec_b64 exec, s[6:7]
s_quadmask_b32 s5, s6
s_quadmask_b32 s5, 0x1234abcd
s_quadmask_b64 s[4:5], s[6:7]
s_quadmask_b64 exec, s[6:7]
s_movrels_b32 s5, s6
s_movrels_b32 vcc_hi, s6
s_movrels_b64 s[4:5], s[6:7]
s_movrels_b64 exec, s[6:7]
s_movreld_b32 s5, s6
s_movreld_b32 s5, 0x1234abcd
s_movreld_b64 s[4:5], s[6:7]
s_movreld_b64 exec, s[6:7]
s_abs_i32 s5, s6
s_abs_i32 s5, 0x1234abcd
s_cmp_eq_i32 s5, s6
s_cmp_eq_i32 s5, 0x12345
s_cmp_lg_i32 s5, s6
s_cmp_lg_i32 s5, 0x12345
s_cmp_gt_i32 s5, s6
s_cmp_gt_i32 s5, 0x12345
s_cmp_ge_i32 s5, s6
s_cmp_ge_i32 s5, 0x12345
s_cmp_lt_i32 s5, s6
s_cmp_lt_i32 s5, 0x12345
s_cmp_le_i32 s5, s6
s_cmp_le_i32 s5, 0x12345
s_cmp_eq_u32 s5, s6
s_cmp_eq_u32 s5, 0x12345
s_cmp_lg_u32 s5, s6
s_cmp_lg_u32 s5, 0x12345
s_cmp_gt_u32 s5, s6
s_cmp_gt_u32 s5, 0x12345
s_cmp_ge_u32 s5, s6
s_cmp_ge_u32 s5, 0x12345
s_cmp_lt_u32 s5, s6
s_cmp_lt_u32 s5, 0x12345
s_cmp_le_u32 s5, s6
s_cmp_le_u32 s5, 0x12345
s_bitcmp0_b32 s5, s6
s_bitcmp0_b32 s5, 0x12345
s_bitcmp1_b32 s5, s6
s_bitcmp1_b32 s5, 0x12345
s_bitcmp0_b64 s[4:5], s6
s_bitcmp1_b64 s[4:5], s6
v_cmp_f_f32 vcc, v6, v7
v_cmp_f_f32 vcc, s6, v7
v_cmp_f_f32_e64 s[4:5], v6, v7
v_cmp_lt_f32 vcc, v6, v7
v_cmp_lt_f32 vcc, s6, v7
v_cmp_lt_f32_e64 s[4:5], v6, v7
v_cmp_eq_f32 vcc, v6, v7
v_cmp_eq_f32 vcc, s6, v7
v_cmp_eq_f32_e64 s[4:5], v6, v7
v_cmp_le_f32 vcc, v6, v7
v_cmp_le_f32 vcc, s6, v7
v_cmp_le_f32_e64 s[4:5], v6, v7
v_cmp_gt_f32 vcc, v6, v7
v_cmp_gt_f32 vcc, s6, v7
v_cmp_gt_f32_e64 s[4:5], v6, v7
v_cmp_lg_f32 vcc, v6, v7
v_cmp_lg_f32 vcc, s6, v7
v_cmp_lg_f32_e64 s[4:5], v6, v7
v_cmp_ge_f32 vcc, v6, v7
v_cmp_ge_f32 vcc, s6, v7
v_cmp_ge_f32_e64 s[4:5], v6, v7
v_cmp_o_f32 vcc, v6, v7
v_cmp_o_f32 vcc, s6, v7
v_cmp_o_f32_e64 s[4:5], v6, v7
v_cmp_u_f32 vcc, v6, v7
v_cmp_u_f32 vcc, s6, v7
v_cmp_u_f32_e64 s[4:5], v6, v7
v_cmp_nge_f32 vcc, v6, v7
v_cmp_nge_f32 vcc, s6, v7
v_cmp_nge_f32_e64 s[4:5], v6, v7
v_cmp_nlg_f32 vcc, v6, v7
v_cmp_nlg_f32 vcc, s6, v7
v_cmp_nlg_f32_e64 s[4:5], v6, v7
v_cmp_ngt_f32 vcc, v6, v7
v_cmp_ngt_f32 vcc, s6, v7
v_cmp_ngt_f32_e64 s[4:5], v6, v7
v_cmp_nle_f32 vcc, v6, v7
v_cmp_nle_f32 vcc, s6, v7
v_cmp_nle_f32_e64 s[4:5], v6, v7
v_cmp_neq_f32 vcc, v6, v7
v_cmp_neq_f32 vcc, s6, v7
v_cmp_neq_f32_e64 s[4:5], v6, v7
v_cmp_nlt_f32 vcc, v6, v7
v_cmp_nlt_f32 vcc, s6, v7
v_cmp_nlt_f32_e64 s[4:5], v6, v7
v_cmp_tru_f32 vcc, v6, v7
v_cmp_tru_f32 vcc, s6, v7
v_cmp_tru_f32_e64 s[4:5], v6, v7
v_cmpx_f_f32 vcc, v6, v7
v_cmpx_f_f32 vcc, s6, v7
v_cmpx_f_f32_e64 s[4:5], v6, v7
v_cmpx_lt_f32 vcc, v6, v7
v_cmpx_lt_f32 vcc, s6, v7
v_cmpx_lt_f32_e64 s[4:5], v6, v7
v_cmpx_eq_f32 vcc, v6, v7
v_cmpx_eq_f32 vcc, s6, v7
v_cmpx_eq_f32_e64 s[4:5], v6, v7
v_cmpx_le_f32 vcc, v6, v7
v_cmpx_le_f32 vcc, s6, v7
v_cmpx_le_f32_e64 s[4:5], v6, v7
v_cmpx_gt_f32 vcc, v6, v7
v_cmpx_gt_f32 vcc, s6, v7
v_cmpx_gt_f32_e64 s[4:5], v6, v7
v_cmpx_lg_f32 vcc, v6, v7
v_cmpx_lg_f32 vcc, s6, v7
v_cmpx_lg_f32_e64 s[4:5], v6, v7
v_cmpx_ge_f32 vcc, v6, v7
v_cmpx_ge_f32 vcc, s6, v7
v_cmpx_ge_f32_e64 s[4:5], v6, v7
v_cmpx_o_f32 vcc, v6, v7
v_cmpx_o_f32 vcc, s6, v7
v_cmpx_o_f32_e64 s[4:5], v6, v7
v_cmpx_u_f32 vcc, v6, v7
v_cmpx_u_f32 vcc, s6, v7
v_cmpx_u_f32_e64 s[4:5], v6, v7
v_cmpx_nge_f32 vcc, v6, v7
v_cmpx_nge_f32 vcc, s6, v7
v_cmpx_nge_f32_e64 s[4:5], v6, v7
v_cmpx_nlg_f32 vcc, v6, v7
v_cmpx_nlg_f32 vcc, s6, v7
v_cmpx_nlg_f32_e64 s[4:5], v6, v7
v_cmpx_ngt_f32 vcc, v6, v7
v_cmpx_ngt_f32 vcc, s6, v7
v_cmpx_ngt_f32_e64 s[4:5], v6, v7
v_cmpx_nle_f32 vcc, v6, v7
v_cmpx_nle_f32 vcc, s6, v7
v_cmpx_nle_f32_e64 s[4:5], v6, v7
v_cmpx_neq_f32 vcc, v6, v7
v_cmpx_neq_f32 vcc, s6, v7
v_cmpx_neq_f32_e64 s[4:5], v6, v7
v_cmpx_nlt_f32 vcc, v6, v7
v_cmpx_nlt_f32 vcc, s6, v7
v_cmpx_nlt_f32_e64 s[4:5], v6, v7
v_cmpx_tru_f32 vcc, v6, v7
v_cmpx_tru_f32 vcc, s6, v7
v_cmpx_tru_f32_e64 s[4:5], v6, v7
v_cmp_f_f64 vcc, v[6:7], v[8:9]
v_cmp_f_f64 vcc, s[6:7], v[8:9]
v_cmp_f_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_lt_f64 vcc, v[6:7], v[8:9]
v_cmp_lt_f64 vcc, s[6:7], v[8:9]
v_cmp_lt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_eq_f64 vcc, v[6:7], v[8:9]
v_cmp_eq_f64 vcc, s[6:7], v[8:9]
v_cmp_eq_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_le_f64 vcc, v[6:7], v[8:9]
v_cmp_le_f64 vcc, s[6:7], v[8:9]
v_cmp_le_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_gt_f64 vcc, v[6:7], v[8:9]
v_cmp_gt_f64 vcc, s[6:7], v[8:9]
v_cmp_gt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_lg_f64 vcc, v[6:7], v[8:9]
v_cmp_lg_f64 vcc, s[6:7], v[8:9]
v_cmp_lg_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_ge_f64 vcc, v[6:7], v[8:9]
v_cmp_ge_f64 vcc, s[6:7], v[8:9]
v_cmp_ge_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_o_f64 vcc, v[6:7], v[8:9]
v_cmp_o_f64 vcc, s[6:7], v[8:9]
v_cmp_o_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_u_f64 vcc, v[6:7], v[8:9]
v_cmp_u_f64 vcc, s[6:7], v[8:9]
v_cmp_u_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_nge_f64 vcc, v[6:7], v[8:9]
v_cmp_nge_f64 vcc, s[6:7], v[8:9]
v_cmp_nge_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_nlg_f64 vcc, v[6:7], v[8:9]
v_cmp_nlg_f64 vcc, s[6:7], v[8:9]
v_cmp_nlg_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_ngt_f64 vcc, v[6:7], v[8:9]
v_cmp_ngt_f64 vcc, s[6:7], v[8:9]
v_cmp_ngt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_nle_f64 vcc, v[6:7], v[8:9]
v_cmp_nle_f64 vcc, s[6:7], v[8:9]
v_cmp_nle_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_neq_f64 vcc, v[6:7], v[8:9]
v_cmp_neq_f64 vcc, s[6:7], v[8:9]
v_cmp_neq_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_nlt_f64 vcc, v[6:7], v[8:9]
v_cmp_nlt_f64 vcc, s[6:7], v[8:9]
v_cmp_nlt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_tru_f64 vcc, v[6:7], v[8:9]
v_cmp_tru_f64 vcc, s[6:7], v[8:9]
v_cmp_tru_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_f_f64 vcc, v[6:7], v[8:9]
v_cmpx_f_f64 vcc, s[6:7], v[8:9]
v_cmpx_f_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_lt_f64 vcc, v[6:7], v[8:9]
v_cmpx_lt_f64 vcc, s[6:7], v[8:9]
v_cmpx_lt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_eq_f64 vcc, v[6:7], v[8:9]
v_cmpx_eq_f64 vcc, s[6:7], v[8:9]
v_cmpx_eq_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_le_f64 vcc, v[6:7], v[8:9]
v_cmpx_le_f64 vcc, s[6:7], v[8:9]
v_cmpx_le_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_gt_f64 vcc, v[6:7], v[8:9]
v_cmpx_gt_f64 vcc, s[6:7], v[8:9]
v_cmpx_gt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_lg_f64 vcc, v[6:7], v[8:9]
v_cmpx_lg_f64 vcc, s[6:7], v[8:9]
v_cmpx_lg_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_ge_f64 vcc, v[6:7], v[8:9]
v_cmpx_ge_f64 vcc, s[6:7], v[8:9]
v_cmpx_ge_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_o_f64 vcc, v[6:7], v[8:9]
v_cmpx_o_f64 vcc, s[6:7], v[8:9]
v_cmpx_o_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_u_f64 vcc, v[6:7], v[8:9]
v_cmpx_u_f64 vcc, s[6:7], v[8:9]
v_cmpx_u_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_nge_f64 vcc, v[6:7], v[8:9]
v_cmpx_nge_f64 vcc, s[6:7], v[8:9]
v_cmpx_nge_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_nlg_f64 vcc, v[6:7], v[8:9]
v_cmpx_nlg_f64 vcc, s[6:7], v[8:9]
v_cmpx_nlg_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_ngt_f64 vcc, v[6:7], v[8:9]
v_cmpx_ngt_f64 vcc, s[6:7], v[8:9]
v_cmpx_ngt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_nle_f64 vcc, v[6:7], v[8:9]
v_cmpx_nle_f64 vcc, s[6:7], v[8:9]
v_cmpx_nle_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_neq_f64 vcc, v[6:7], v[8:9]
v_cmpx_neq_f64 vcc, s[6:7], v[8:9]
v_cmpx_neq_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_nlt_f64 vcc, v[6:7], v[8:9]
v_cmpx_nlt_f64 vcc, s[6:7], v[8:9]
v_cmpx_nlt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_tru_f64 vcc, v[6:7], v[8:9]
v_cmpx_tru_f64 vcc, s[6:7], v[8:9]
v_cmpx_tru_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_f_f32 vcc, v6, v7
v_cmps_f_f32 vcc, s6, v7
v_cmps_f_f32_e64 s[4:5], v6, v7
v_cmps_lt_f32 vcc, v6, v7
v_cmps_lt_f32 vcc, s6, v7
v_cmps_lt_f32_e64 s[4:5], v6, v7
v_cmps_eq_f32 vcc, v6, v7
v_cmps_eq_f32 vcc, s6, v7
v_cmps_eq_f32_e64 s[4:5], v6, v7
v_cmps_le_f32 vcc, v6, v7
v_cmps_le_f32 vcc, s6, v7
v_cmps_le_f32_e64 s[4:5], v6, v7
v_cmps_gt_f32 vcc, v6, v7
v_cmps_gt_f32 vcc, s6, v7
v_cmps_gt_f32_e64 s[4:5], v6, v7
v_cmps_lg_f32 vcc, v6, v7
v_cmps_lg_f32 vcc, s6, v7
v_cmps_lg_f32_e64 s[4:5], v6, v7
v_cmps_ge_f32 vcc, v6, v7
v_cmps_ge_f32 vcc, s6, v7
v_cmps_ge_f32_e64 s[4:5], v6, v7
v_cmps_o_f32 vcc, v6, v7
v_cmps_o_f32 vcc, s6, v7
v_cmps_o_f32_e64 s[4:5], v6, v7
v_cmps_u_f32 vcc, v6, v7
v_cmps_u_f32 vcc, s6, v7
v_cmps_u_f32_e64 s[4:5], v6, v7
v_cmps_nge_f32 vcc, v6, v7
v_cmps_nge_f32 vcc, s6, v7
v_cmps_nge_f32_e64 s[4:5], v6, v7
v_cmps_nlg_f32 vcc, v6, v7
v_cmps_nlg_f32 vcc, s6, v7
v_cmps_nlg_f32_e64 s[4:5], v6, v7
v_cmps_ngt_f32 vcc, v6, v7
v_cmps_ngt_f32 vcc, s6, v7
v_cmps_ngt_f32_e64 s[4:5], v6, v7
v_cmps_nle_f32 vcc, v6, v7
v_cmps_nle_f32 vcc, s6, v7
v_cmps_nle_f32_e64 s[4:5], v6, v7
v_cmps_neq_f32 vcc, v6, v7
v_cmps_neq_f32 vcc, s6, v7
v_cmps_neq_f32_e64 s[4:5], v6, v7
v_cmps_nlt_f32 vcc, v6, v7
v_cmps_nlt_f32 vcc, s6, v7
v_cmps_nlt_f32_e64 s[4:5], v6, v7
v_cmps_tru_f32 vcc, v6, v7
v_cmps_tru_f32 vcc, s6, v7
v_cmps_tru_f32_e64 s[4:5], v6, v7
v_cmpsx_f_f32 vcc, v6, v7
v_cmpsx_f_f32 vcc, s6, v7
v_cmpsx_f_f32_e64 s[4:5], v6, v7
v_cmpsx_lt_f32 vcc, v6, v7
v_cmpsx_lt_f32 vcc, s6, v7
v_cmpsx_lt_f32_e64 s[4:5], v6, v7
v_cmpsx_eq_f32 vcc, v6, v7
v_cmpsx_eq_f32 vcc, s6, v7
v_cmpsx_eq_f32_e64 s[4:5], v6, v7
v_cmpsx_le_f32 vcc, v6, v7
v_cmpsx_le_f32 vcc, s6, v7
v_cmpsx_le_f32_e64 s[4:5], v6, v7
v_cmpsx_gt_f32 vcc, v6, v7
v_cmpsx_gt_f32 vcc, s6, v7
v_cmpsx_gt_f32_e64 s[4:5], v6, v7
v_cmpsx_lg_f32 vcc, v6, v7
v_cmpsx_lg_f32 vcc, s6, v7
v_cmpsx_lg_f32_e64 s[4:5], v6, v7
v_cmpsx_ge_f32 vcc, v6, v7
v_cmpsx_ge_f32 vcc, s6, v7
v_cmpsx_ge_f32_e64 s[4:5], v6, v7
v_cmpsx_o_f32 vcc, v6, v7
v_cmpsx_o_f32 vcc, s6, v7
v_cmpsx_o_f32_e64 s[4:5], v6, v7
v_cmpsx_u_f32 vcc, v6, v7
v_cmpsx_u_f32 vcc, s6, v7
v_cmpsx_u_f32_e64 s[4:5], v6, v7
v_cmpsx_nge_f32 vcc, v6, v7
v_cmpsx_nge_f32 vcc, s6, v7
v_cmpsx_nge_f32_e64 s[4:5], v6, v7
v_cmpsx_nlg_f32 vcc, v6, v7
v_cmpsx_nlg_f32 vcc, s6, v7
v_cmpsx_nlg_f32_e64 s[4:5], v6, v7
v_cmpsx_ngt_f32 vcc, v6, v7
v_cmpsx_ngt_f32 vcc, s6, v7
v_cmpsx_ngt_f32_e64 s[4:5], v6, v7
v_cmpsx_nle_f32 vcc, v6, v7
v_cmpsx_nle_f32 vcc, s6, v7
v_cmpsx_nle_f32_e64 s[4:5], v6, v7
v_cmpsx_neq_f32 vcc, v6, v7
v_cmpsx_neq_f32 vcc, s6, v7
v_cmpsx_neq_f32_e64 s[4:5], v6, v7
v_cmpsx_nlt_f32 vcc, v6, v7
v_cmpsx_nlt_f32 vcc, s6, v7
v_cmpsx_nlt_f32_e64 s[4:5], v6, v7
v_cmpsx_tru_f32 vcc, v6, v7
v_cmpsx_tru_f32 vcc, s6, v7
v_cmpsx_tru_f32_e64 s[4:5], v6, v7
v_cmps_f_f64 vcc, v[6:7], v[8:9]
v_cmps_f_f64 vcc, s[6:7], v[8:9]
v_cmps_f_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_lt_f64 vcc, v[6:7], v[8:9]
v_cmps_lt_f64 vcc, s[6:7], v[8:9]
v_cmps_lt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_eq_f64 vcc, v[6:7], v[8:9]
v_cmps_eq_f64 vcc, s[6:7], v[8:9]
v_cmps_eq_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_le_f64 vcc, v[6:7], v[8:9]
v_cmps_le_f64 vcc, s[6:7], v[8:9]
v_cmps_le_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_gt_f64 vcc, v[6:7], v[8:9]
v_cmps_gt_f64 vcc, s[6:7], v[8:9]
v_cmps_gt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_lg_f64 vcc, v[6:7], v[8:9]
v_cmps_lg_f64 vcc, s[6:7], v[8:9]
v_cmps_lg_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_ge_f64 vcc, v[6:7], v[8:9]
v_cmps_ge_f64 vcc, s[6:7], v[8:9]
v_cmps_ge_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_o_f64 vcc, v[6:7], v[8:9]
v_cmps_o_f64 vcc, s[6:7], v[8:9]
v_cmps_o_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_u_f64 vcc, v[6:7], v[8:9]
v_cmps_u_f64 vcc, s[6:7], v[8:9]
v_cmps_u_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_nge_f64 vcc, v[6:7], v[8:9]
v_cmps_nge_f64 vcc, s[6:7], v[8:9]
v_cmps_nge_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_nlg_f64 vcc, v[6:7], v[8:9]
v_cmps_nlg_f64 vcc, s[6:7], v[8:9]
v_cmps_nlg_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_ngt_f64 vcc, v[6:7], v[8:9]
v_cmps_ngt_f64 vcc, s[6:7], v[8:9]
v_cmps_ngt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_nle_f64 vcc, v[6:7], v[8:9]
v_cmps_nle_f64 vcc, s[6:7], v[8:9]
v_cmps_nle_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_neq_f64 vcc, v[6:7], v[8:9]
v_cmps_neq_f64 vcc, s[6:7], v[8:9]
v_cmps_neq_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_nlt_f64 vcc, v[6:7], v[8:9]
v_cmps_nlt_f64 vcc, s[6:7], v[8:9]
v_cmps_nlt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmps_tru_f64 vcc, v[6:7], v[8:9]
v_cmps_tru_f64 vcc, s[6:7], v[8:9]
v_cmps_tru_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_f_f64 vcc, v[6:7], v[8:9]
v_cmpsx_f_f64 vcc, s[6:7], v[8:9]
v_cmpsx_f_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_lt_f64 vcc, v[6:7], v[8:9]
v_cmpsx_lt_f64 vcc, s[6:7], v[8:9]
v_cmpsx_lt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_eq_f64 vcc, v[6:7], v[8:9]
v_cmpsx_eq_f64 vcc, s[6:7], v[8:9]
v_cmpsx_eq_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_le_f64 vcc, v[6:7], v[8:9]
v_cmpsx_le_f64 vcc, s[6:7], v[8:9]
v_cmpsx_le_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_gt_f64 vcc, v[6:7], v[8:9]
v_cmpsx_gt_f64 vcc, s[6:7], v[8:9]
v_cmpsx_gt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_lg_f64 vcc, v[6:7], v[8:9]
v_cmpsx_lg_f64 vcc, s[6:7], v[8:9]
v_cmpsx_lg_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_ge_f64 vcc, v[6:7], v[8:9]
v_cmpsx_ge_f64 vcc, s[6:7], v[8:9]
v_cmpsx_ge_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_o_f64 vcc, v[6:7], v[8:9]
v_cmpsx_o_f64 vcc, s[6:7], v[8:9]
v_cmpsx_o_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_u_f64 vcc, v[6:7], v[8:9]
v_cmpsx_u_f64 vcc, s[6:7], v[8:9]
v_cmpsx_u_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_nge_f64 vcc, v[6:7], v[8:9]
v_cmpsx_nge_f64 vcc, s[6:7], v[8:9]
v_cmpsx_nge_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_nlg_f64 vcc, v[6:7], v[8:9]
v_cmpsx_nlg_f64 vcc, s[6:7], v[8:9]
v_cmpsx_nlg_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_ngt_f64 vcc, v[6:7], v[8:9]
v_cmpsx_ngt_f64 vcc, s[6:7], v[8:9]
v_cmpsx_ngt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_nle_f64 vcc, v[6:7], v[8:9]
v_cmpsx_nle_f64 vcc, s[6:7], v[8:9]
v_cmpsx_nle_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_neq_f64 vcc, v[6:7], v[8:9]
v_cmpsx_neq_f64 vcc, s[6:7], v[8:9]
v_cmpsx_neq_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_nlt_f64 vcc, v[6:7], v[8:9]
v_cmpsx_nlt_f64 vcc, s[6:7], v[8:9]
v_cmpsx_nlt_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmpsx_tru_f64 vcc, v[6:7], v[8:9]
v_cmpsx_tru_f64 vcc, s[6:7], v[8:9]
v_cmpsx_tru_f64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_f_i32 vcc, v6, v7
v_cmp_f_i32 vcc, s6, v7
v_cmp_f_i32_e64 s[4:5], v6, v7
v_cmp_lt_i32 vcc, v6, v7
v_cmp_lt_i32 vcc, s6, v7
v_cmp_lt_i32_e64 s[4:5], v6, v7
v_cmp_eq_i32 vcc, v6, v7
v_cmp_eq_i32 vcc, s6, v7
v_cmp_eq_i32_e64 s[4:5], v6, v7
v_cmp_le_i32 vcc, v6, v7
v_cmp_le_i32 vcc, s6, v7
v_cmp_le_i32_e64 s[4:5], v6, v7
v_cmp_gt_i32 vcc, v6, v7
v_cmp_gt_i32 vcc, s6, v7
v_cmp_gt_i32_e64 s[4:5], v6, v7
v_cmp_ne_i32 vcc, v6, v7
v_cmp_ne_i32 vcc, s6, v7
v_cmp_ne_i32_e64 s[4:5], v6, v7
v_cmp_ge_i32 vcc, v6, v7
v_cmp_ge_i32 vcc, s6, v7
v_cmp_ge_i32_e64 s[4:5], v6, v7
v_cmp_class_f32 vcc, v6, v7
v_cmp_class_f32 vcc, s6, v7
v_cmp_class_f32_e64 s[4:5], v6, v7
v_cmpx_f_i32 vcc, v6, v7
v_cmpx_f_i32 vcc, s6, v7
v_cmpx_f_i32_e64 s[4:5], v6, v7
v_cmpx_lt_i32 vcc, v6, v7
v_cmpx_lt_i32 vcc, s6, v7
v_cmpx_lt_i32_e64 s[4:5], v6, v7
v_cmpx_eq_i32 vcc, v6, v7
v_cmpx_eq_i32 vcc, s6, v7
v_cmpx_eq_i32_e64 s[4:5], v6, v7
v_cmpx_le_i32 vcc, v6, v7
v_cmpx_le_i32 vcc, s6, v7
v_cmpx_le_i32_e64 s[4:5], v6, v7
v_cmpx_gt_i32 vcc, v6, v7
v_cmpx_gt_i32 vcc, s6, v7
v_cmpx_gt_i32_e64 s[4:5], v6, v7
v_cmpx_ge_i32 vcc, v6, v7
v_cmpx_ge_i32 vcc, s6, v7
v_cmpx_ge_i32_e64 s[4:5], v6, v7
v_cmpx_class_f32 vcc, v6, v7
v_cmpx_class_f32 vcc, s6, v7
v_cmpx_class_f32_e64 s[4:5], v6, v7
v_cmp_f_i64 vcc, v[6:7], v[8:9]
v_cmp_f_i64 vcc, s[6:7], v[8:9]
v_cmp_f_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_lt_i64 vcc, v[6:7], v[8:9]
v_cmp_lt_i64 vcc, s[6:7], v[8:9]
v_cmp_lt_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_eq_i64 vcc, v[6:7], v[8:9]
v_cmp_eq_i64 vcc, s[6:7], v[8:9]
v_cmp_eq_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_le_i64 vcc, v[6:7], v[8:9]
v_cmp_le_i64 vcc, s[6:7], v[8:9]
v_cmp_le_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_gt_i64 vcc, v[6:7], v[8:9]
v_cmp_gt_i64 vcc, s[6:7], v[8:9]
v_cmp_gt_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_ge_i64 vcc, v[6:7], v[8:9]
v_cmp_ge_i64 vcc, s[6:7], v[8:9]
v_cmp_ge_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_class_f64 vcc, 0.5, v7
v_cmp_class_f64_e64 s[4:5], v[6:7], 2.0
v_cmpx_f_i64 vcc, v[6:7], v[8:9]
v_cmpx_f_i64 vcc, s[6:7], v[8:9]
v_cmpx_f_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_lt_i64 vcc, v[6:7], v[8:9]
v_cmpx_lt_i64 vcc, s[6:7], v[8:9]
v_cmpx_lt_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_eq_i64 vcc, v[6:7], v[8:9]
v_cmpx_eq_i64 vcc, s[6:7], v[8:9]
v_cmpx_eq_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_le_i64 vcc, v[6:7], v[8:9]
v_cmpx_le_i64 vcc, s[6:7], v[8:9]
v_cmpx_le_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_gt_i64 vcc, v[6:7], v[8:9]
v_cmpx_gt_i64 vcc, s[6:7], v[8:9]
v_cmpx_gt_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_ge_i64 vcc, v[6:7], v[8:9]
v_cmpx_ge_i64 vcc, s[6:7], v[8:9]
v_cmpx_ge_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_class_f64 vcc, 0.5, v7
v_cmpx_class_f64_e64 s[4:5], v[6:7], 2.0
v_cmp_f_u32 vcc, v6, v7
v_cmp_f_u32 vcc, s6, v7
v_cmp_f_u32_e64 s[4:5], v6, v7
v_cmp_lt_u32 vcc, v6, v7
v_cmp_lt_u32 vcc, s6, v7
v_cmp_lt_u32_e64 s[4:5], v6, v7
v_cmp_eq_u32 vcc, v6, v7
v_cmp_eq_u32 vcc, s6, v7
v_cmp_eq_u32_e64 s[4:5], v6, v7
v_cmp_le_u32 vcc, v6, v7
v_cmp_le_u32 vcc, s6, v7
v_cmp_le_u32_e64 s[4:5], v6, v7
v_cmp_gt_u32 vcc, v6, v7
v_cmp_gt_u32 vcc, s6, v7
v_cmp_gt_u32_e64 s[4:5], v6, v7
v_cmp_ne_u32 vcc, v6, v7
v_cmp_ne_u32 vcc, s6, v7
v_cmp_ne_u32_e64 s[4:5], v6, v7
v_cmp_ge_u32 vcc, v6, v7
v_cmp_ge_u32 vcc, s6, v7
v_cmp_ge_u32_e64 s[4:5], v6, v7
v_cmpx_f_u32 vcc, v6, v7
v_cmpx_f_u32 vcc, s6, v7
v_cmpx_f_u32_e64 s[4:5], v6, v7
v_cmpx_lt_u32 vcc, v6, v7
v_cmpx_lt_u32 vcc, s6, v7
v_cmpx_lt_u32_e64 s[4:5], v6, v7
v_cmpx_eq_u32 vcc, v6, v7
v_cmpx_eq_u32 vcc, s6, v7
v_cmpx_eq_u32_e64 s[4:5], v6, v7
v_cmpx_le_u32 vcc, v6, v7
v_cmpx_le_u32 vcc, s6, v7
v_cmpx_le_u32_e64 s[4:5], v6, v7
v_cmpx_gt_u32 vcc, v6, v7
v_cmpx_gt_u32 vcc, s6, v7
v_cmpx_gt_u32_e64 s[4:5], v6, v7
v_cmpx_ne_u32 vcc, v6, v7
v_cmpx_ne_u32 vcc, s6, v7
v_cmpx_ne_u32_e64 s[4:5], v6, v7
v_cmpx_ge_u32 vcc, v6, v7
v_cmpx_ge_u32 vcc, s6, v7
v_cmpx_ge_u32_e64 s[4:5], v6, v7
v_cmp_f_u64 vcc, v[6:7], v[8:9]
v_cmp_f_u64 vcc, s[6:7], v[8:9]
v_cmp_f_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_lt_u64 vcc, v[6:7], v[8:9]
v_cmp_lt_u64 vcc, s[6:7], v[8:9]
v_cmp_lt_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_eq_u64 vcc, v[6:7], v[8:9]
v_cmp_eq_u64 vcc, s[6:7], v[8:9]
v_cmp_eq_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_le_u64 vcc, v[6:7], v[8:9]
v_cmp_le_u64 vcc, s[6:7], v[8:9]
v_cmp_le_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_gt_u64 vcc, v[6:7], v[8:9]
v_cmp_gt_u64 vcc, s[6:7], v[8:9]
v_cmp_gt_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_ge_u64 vcc, v[6:7], v[8:9]
v_cmp_ge_u64 vcc, s[6:7], v[8:9]
v_cmp_ge_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_f_u64 vcc, v[6:7], v[8:9]
v_cmpx_f_u64 vcc, s[6:7], v[8:9]
v_cmpx_f_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_lt_u64 vcc, v[6:7], v[8:9]
v_cmpx_lt_u64 vcc, s[6:7], v[8:9]
v_cmpx_lt_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_eq_u64 vcc, v[6:7], v[8:9]
v_cmpx_eq_u64 vcc, s[6:7], v[8:9]
v_cmpx_eq_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_le_u64 vcc, v[6:7], v[8:9]
v_cmpx_le_u64 vcc, s[6:7], v[8:9]
v_cmpx_le_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_gt_u64 vcc, v[6:7], v[8:9]
v_cmpx_gt_u64 vcc, s[6:7], v[8:9]
v_cmpx_gt_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_ge_u64 vcc, v[6:7], v[8:9]
v_cmpx_ge_u64 vcc, s[6:7], v[8:9]
v_cmpx_ge_u64_e64 s[4:5], v[6:7], v[8:9]
v_cndmask_b32 v5, v6, v7
v_cndmask_b32 v5, 1.0, v7
v_cndmask_b32_e64 v5, v6, v7, s[4:5]
v_readlane_b32 s5, v6, s7
v_writelane_b32 v5, s6, 3
v_add_f32 v5, v6, v7
v_add_f32 v5, s9, v7
v_add_f32_e64 v5, v6, v7
v_sub_f32 v5, v6, v7
v_sub_f32 v5, s9, v7
v_sub_f32_e64 v5, v6, v7
v_subrev_f32 v5, v6, v7
v_subrev_f32 v5, s9, v7
v_subrev_f32_e64 v5, v6, v7
v_mac_legacy_f32 v5, v6, v7
v_mac_legacy_f32 v5, s9, v7
v_mac_legacy_f32_e64 v5, v6, v7
v_mul_legacy_f32 v5, v6, v7
v_mul_legacy_f32 v5, s9, v7
v_mul_legacy_f32_e64 v5, v6, v7
v_mul_f32 v5, v6, v7
v_mul_f32 v5, s9, v7
v_mul_f32_e64 v5, v6, v7
v_mul_i32_i24 v5, v6, v7
v_mul_i32_i24 v5, s9, v7
v_mul_i32_i24_e64 v5, v6, v7
v_mul_hi_i32_i24 v5, v6, v7
v_mul_hi_i32_i24 v5, s9, v7
v_mul_hi_i32_i24_e64 v5, v6, v7
v_mul_u32_u24 v5, v6, v7
v_mul_u32_u24 v5, s9, v7
v_mul_u32_u24_e64 v5, v6, v7
v_mul_hi_u32_u24 v5, v6, v7
v_mul_hi_u32_u24 v5, s9, v7
v_mul_hi_u32_u24_e64 v5, v6, v7
v_min_legacy_f32 v5, v6, v7
v_min_legacy_f32 v5, s9, v7
v_min_legacy_f32_e64 v5, v6, v7
v_max_legacy_f32 v5, v6, v7
v_max_legacy_f32 v5, s9, v7
v_max_legacy_f32_e64 v5, v6, v7
v_min_f32 v5, v6, v7
v_min_f32 v5, s9, v7
v_min_f32_e64 v5, v6, v7
v_max_f32 v5, v6, v7
v_max_f32 v5, s9, v7
v_max_f32_e64 v5, v6, v7
v_min_i32 v5, v6, v7
v_min_i32 v5, s9, v7
v_min_i32_e64 v5, v6, v7
v_max_i32 v5, v6, v7
v_max_i32 v5, s9, v7
v_max_i32_e64 v5, v6, v7
v_min_u32 v5, v6, v7
v_min_u32 v5, s9, v7
v_min_u32_e64 v5, v6, v7
v_max_u32 v5, v6, v7
v_max_u32 v5, s9, v7
v_max_u32_e64 v5, v6, v7
v_lshr_b32 v5, v6, v7
v_lshr_b32 v5, s9, v7
v_lshr_b32_e64 v5, v6, v7
v_lshrrev_b32 v5, v6, v7
v_lshrrev_b32 v5, s9, v7
v_lshrrev_b32_e64 v5, v6, v7
v_ashr_i32 v5, v6, v7
v_ashr_i32 v5, s9, v7
v_ashr_i32_e64 v5, v6, v7
v_ashrrev_i32 v5, v6, v7
v_ashrrev_i32 v5, s9, v7
v_ashrrev_i32_e64 v5, v6, v7
v_lshl_b32 v5, v6, v7
v_lshl_b32 v5, s9, v7
v_lshl_b32_e64 v5, v6, v7
v_lshlrev_b32 v5, v6, v7
v_lshlrev_b32 v5, s9, v7
v_lshlrev_b32_e64 v5, v6, v7
v_and_b32 v5, v6, v7
v_and_b32 v5, s9, v7
v_and_b32_e64 v5, v6, v7
v_or_b32 v5, v6, v7
v_or_b32 v5, s9, v7
v_or_b32_e64 v5, v6, v7
v_xor_b32 v5, v6, v7
v_xor_b32 v5, s9, v7
v_xor_b32_e64 v5, v6, v7
v_bfm_b32 v5, v6, v7
v_bfm_b32 v5, s9, v7
v_bfm_b32_e64 v5, v6, v7
v_mac_f32 v5, v6, v7
v_mac_f32 v5, s9, v7
v_mac_f32_e64 v5, v6, v7
v_madmk_f32 v5, v6, 0x41200000, v7
v_madak_f32 v5, v6, v7, 0x41200000
v_bcnt_u32_b32 v5, v6, v7
v_bcnt_u32_b32 v5, s9, v7
v_bcnt_u32_b32_e64 v5, v6, v7
v_mbcnt_lo_u32_b32 v5, v6, v7
v_mbcnt_lo_u32_b32 v5, s9, v7
v_mbcnt_lo_u32_b32_e64 v5, v6, v7
v_mbcnt_hi_u32_b32 v5, v6, v7
v_mbcnt_hi_u32_b32 v5, s9, v7
v_mbcnt_hi_u32_b32_e64 v5, v6, v7
v_add_i32 v5, vcc, v6, v7
v_add_i32 v5, vcc, s6, v7
v_add_i32_e64 v5, s[4:5], v6, v7
v_sub_i32 v5, vcc, v6, v7
v_sub_i32 v5, vcc, s6, v7
v_sub_i32_e64 v5, s[4:5], v6, v7
v_subrev_i32 v5, vcc, v6, v7
v_subrev_i32 v5, vcc, s6, v7
v_subrev_i32_e64 v5, s[4:5], v6, v7
v_addc_u32 v5, vcc, v6, v7, vcc
v_addc_u32_e64 v5, s[4:5], v6, v7, s[8:9]
v_subb_u32 v5, vcc, v6, v7, vcc
v_subb_u32_e64 v5, s[4:5], v6, v7, s[8:9]
v_subbrev_u32 v5, vcc, v6, v7, vcc
v_subbrev_u32_e64 v5, s[4:5], v6, v7, s[8:9]
v_ldexp_f32 v5, v6, v7
v_ldexp_f32 v5, s9, v7
v_ldexp_f32_e64 v5, v6, v7
v_cvt_pkaccum_u8_f32 v5, v6, v7
v_cvt_pkaccum_u8_f32 v5, s9, v7
v_cvt_pkaccum_u8_f32_e64 v5, v6, v7
v_cvt_pknorm_i16_f32 v5, v6, v7
v_cvt_pknorm_i16_f32 v5, s9, v7
v_cvt_pknorm_i16_f32_e64 v5, v6, v7
v_cvt_pknorm_u16_f32 v5, v6, v7
v_cvt_pknorm_u16_f32 v5, s9, v7
v_cvt_pknorm_u16_f32_e64 v5, v6, v7
v_cvt_pkrtz_f16_f32 v5, v6, v7
v_cvt_pkrtz_f16_f32 v5, s9, v7
v_cvt_pkrtz_f16_f32_e64 v5, v6, v7
v_cvt_pk_u16_u32 v5, v6, v7
v_cvt_pk_u16_u32 v5, s9, v7
v_cvt_pk_u16_u32_e64 v5, v6, v7
v_cvt_pk_i16_i32 v5, v6, v7
v_cvt_pk_i16_i32 v5, s9, v7
v_cvt_pk_i16_i32_e64 v5, v6, v7
v_nop
v_mov_b32 v5, v6
v_mov_b32 v5, s7
v_mov_b32_e64 v5, s6
v_readfirstlane_b32 s5, v6
v_cvt_i32_f64 v5, v[6:7]
v_cvt_i32_f64 v9, -4
v_cvt_i32_f64_e64 v5, v[6:7]
v_cvt_f64_i32 v[4:5], v6
v_cvt_f64_i32 v[4:5], 2.0
v_cvt_f32_i32 v5, v6
v_cvt_f32_i32 v5, s7
v_cvt_f32_i32_e64 v5, v6 mul:2
v_cvt_f32_u32 v5, v6
v_cvt_f32_u32 v5, s7
v_cvt_f32_u32_e64 v5, v6 mul:2
v_cvt_u32_f32 v5, v6
v_cvt_u32_f32 v5, s7
v_cvt_u32_f32_e64 v5, |v6|
v_cvt_i32_f32 v5, v6
v_cvt_i32_f32 v5, s7
v_cvt_i32_f32_e64 v5, |v6|
v_cvt_f16_f32 v5, v6
v_cvt_f16_f32 v5, s7
v_cvt_f16_f32_e64 v5, |v6|
v_cvt_f32_f16 v5, v6
v_cvt_f32_f16 v5, s7
v_cvt_f32_f16_e64 v5, |v6|
v_cvt_rpi_i32_f32 v5, v6
v_cvt_rpi_i32_f32 v5, s7
v_cvt_rpi_i32_f32_e64 v5, |v6|
v_cvt_flr_i32_f32 v5, v6
v_cvt_flr_i32_f32 v5, s7
v_cvt_flr_i32_f32_e64 v5, |v6|
v_cvt_off_f32_i4 v5, v6
v_cvt_off_f32_i4 v5, s7
v_cvt_off_f32_i4_e64 v5, v6 mul:2
v_cvt_f32_f64 v5, v[6:7]
v_cvt_f32_f64 v9, -4
v_cvt_f32_f64_e64 v5, v[6:7]
v_cvt_f64_f32 v[4:5], v6
v_cvt_f64_f32 v[4:5], 2.0
v_cvt_f32_ubyte0 v5, v6
v_cvt_f32_ubyte0 v5, s7
v_cvt_f32_ubyte1 v5, v6
v_cvt_f32_ubyte1 v5, s7
v_cvt_f32_ubyte2 v5, v6
v_cvt_f32_ubyte2 v5, s7
v_cvt_f32_ubyte3 v5, v6
v_cvt_f32_ubyte3 v5, s7
v_cvt_u32_f64 v5, v[6:7]
v_cvt_u32_f64 v9, -4
v_cvt_u32_f64_e64 v5, v[6:7]
v_cvt_f64_u32 v[4:5], v6
v_cvt_f64_u32 v[4:5], 2.0
v_trunc_f64 v[4:5], v[6:7]
v_trunc_f64 v[4:5], s[6:7]
v_ceil_f64 v[4:5], v[6:7]
v_ceil_f64 v[4:5], s[6:7]
v_rndne_f64 v[4:5], v[6:7]
v_rndne_f64 v[4:5], s[6:7]
v_floor_f64 v[4:5], v[6:7]
v_floor_f64 v[4:5], s[6:7]
v_fract_f32 v5, v6
v_fract_f32 v5, s7
v_fract_f32_e64 v5, |v6|
v_trunc_f32 v5, v6
v_trunc_f32 v5, s7
v_trunc_f32_e64 v5, |v6|
v_ceil_f32 v5, v6
v_ceil_f32 v5, s7
v_ceil_f32_e64 v5, |v6|
v_rndne_f32 v5, v6
v_rndne_f32 v5, s7
v_rndne_f32_e64 v5, |v6|
v_floor_f32 v5, v6
v_floor_f32 v5, s7
v_floor_f32_e64 v5, |v6|
v_exp_f32 v5, v6
v_exp_f32 v5, s7
v_exp_f32_e64 v5, |v6|
v_log_clamp_f32 v5, v6
v_log_clamp_f32 v5, s7
v_log_clamp_f32_e64 v5, |v6|
v_log_f32 v5, v6
v_log_f32 v5, s7
v_log_f32_e64 v5, |v6|
v_rcp_clamp_f32 v5, v6
v_rcp_clamp_f32 v5, s7
v_rcp_clamp_f32_e64 v5, |v6|
v_rcp_legacy_f32 v5, v6
v_rcp_legacy_f32 v5, s7
v_rcp_legacy_f32_e64 v5, |v6|
v_rcp_f32 v5, v6
v_rcp_f32 v5, s7
v_rcp_f32_e64 v5, |v6|
v_rcp_iflag_f32 v5, v6
v_rcp_iflag_f32 v5, s7
v_rcp_iflag_f32_e64 v5, |v6|
v_rsq_clamp_f32 v5, v6
v_rsq_clamp_f32 v5, s7
v_rsq_clamp_f32_e64 v5, |v6|
v_rsq_legacy_f32 v5, v6
v_rsq_legacy_f32 v5, s7
v_rsq_legacy_f32_e64 v5, |v6|
v_rsq_f32 v5, v6
v_rsq_f32 v5, s7
v_rsq_f32_e64 v5, |v6|
v_rcp_f64 v[4:5], v[6:7]
v_rcp_f64 v[4:5], s[6:7]
v_rcp_f64_e64 v[4:5], -v[6:7] div:2
v_rcp_clamp_f64 v[4:5], v[6:7]
v_rcp_clamp_f64 v[4:5], s[6:7]
v_rcp_clamp_f64_e64 v[4:5], -v[6:7] div:2
v_rsq_f64 v[4:5], v[6:7]
v_rsq_f64 v[4:5], s[6:7]
v_rsq_f64_e64 v[4:5], -v[6:7] div:2
v_rsq_clamp_f64 v[4:5], v[6:7]
v_rsq_clamp_f64 v[4:5], s[6:7]
v_rsq_clamp_f64_e64 v[4:5], -v[6:7] div:2
v_sqrt_f32 v5, v6
v_sqrt_f32 v5, s7
v_sqrt_f32_e64 v5, |v6|
v_sqrt_f64 v[4:5], v[6:7]
v_sqrt_f64 v[4:5], s[6:7]
v_sqrt_f64_e64 v[4:5], -v[6:7] div:2
v_sin_f32 v5, v6
v_sin_f32 v5, s7
v_sin_f32_e64 v5, |v6|
v_cos_f32 v5, v6
v_cos_f32 v5, s7
v_cos_f32_e64 v5, |v6|
v_not_b32 v5, v6
v_not_b32 v5, s7
v_not_b32_e64 v5, s6
v_bfrev_b32 v5, v6
v_bfrev_b32 v5, s7
v_bfrev_b32_e64 v5, s6
v_ffbh_u32 v5, v6
v_ffbh_u32 v5, s7
v_ffbh_u32_e64 v5, s6
v_ffbl_b32 v5, v6
v_ffbl_b32 v5, s7
v_ffbl_b32_e64 v5, s6
v_ffbh_i32 v5, v6
v_ffbh_i32 v5, s7
v_ffbh_i32_e64 v5, s6
v_frexp_exp_i32_f64 v5, v[6:7]
v_frexp_exp_i32_f64 v9, -4
v_frexp_exp_i32_f64_e64 v5, v[6:7]
v_frexp_mant_f64 v[4:5], v[6:7]
v_frexp_mant_f64 v[4:5], s[6:7]
v_frexp_mant_f64_e64 v[4:5], -v[6:7] div:2
v_fract_f64 v[4:5], v[6:7]
v_fract_f64 v[4:5], s[6:7]
v_fract_f64_e64 v[4:5], -v[6:7] div:2
v_frexp_exp_i32_f32 v5, v6
v_frexp_exp_i32_f32 v5, s7
v_frexp_exp_i32_f32_e64 v5, |v6|
v_frexp_mant_f32 v5, v6
v_frexp_mant_f32 v5, s7
v_frexp_mant_f32_e64 v5, |v6|
v_movreld_b32 v5, v6
v_movreld_b32 v9, -4
v_movrels_b32 v5, v6
v_movrels_b32 v200, v255
v_movrelsd_b32 v5, v6
v_movrelsd_b32 v200, v255
v_mad_legacy_f32 v5, v6, v7, v8
v_mad_legacy_f32 v5, -v6, |v7|, v8
v_mad_f32 v5, v6, v7, v8
v_mad_f32 v5, -v6, |v7|, v8
v_mad_i32_i24 v5, v6, v7, v8
v_mad_i32_i24 v5, v6, -4, s8
v_mad_u32_u24 v5, v6, v7, v8
v_mad_u32_u24 v5, v6, -4, s8
v_cubeid_f32 v5, v6, v7, v8
v_cubeid_f32 v5, -v6, |v7|, v8
v_cubesc_f32 v5, v6, v7, v8
v_cubesc_f32 v5, -v6, |v7|, v8
v_cubetc_f32 v5, v6, v7, v8
v_cubetc_f32 v5, -v6, |v7|, v8
v_cubema_f32 v5, v6, v7, v8
v_cubema_f32 v5, -v6, |v7|, v8
v_bfe_u32 v5, v6, v7, v8
v_bfe_u32 v5, v6, -4, s8
v_bfe_i32 v5, v6, v7, v8
v_bfe_i32 v5, v6, -4, s8
v_bfi_b32 v5, v6, v7, v8
v_bfi_b32 v5, v6, -4, s8
v_fma_f32 v5, v6, v7, v8
v_fma_f32 v5, -v6, |v7|, v8
v_fma_f64 v[4:5], v[6:7], v[8:9], v[10:11]
v_lerp_u8 v5, v6, v7, v8
v_lerp_u8 v5, v6, -4, s8
v_alignbit_b32 v5, v6, v7, v8
v_alignbit_b32 v5, v6, -4, s8
v_alignbyte_b32 v5, v6, v7, v8
v_alignbyte_b32 v5, v6, -4, s8
v_mullit_f32 v5, v6, v7, v8
v_mullit_f32 v5, -v6, |v7|, v8
v_min3_f32 v5, v6, v7, v8
v_min3_f32 v5, -v6, |v7|, v8
v_min3_i32 v5, v6, v7, v8
v_min3_i32 v5, v6, -4, s8
v_min3_u32 v5, v6, v7, v8
v_min3_u32 v5, v6, -4, s8
v_max3_f32 v5, v6, v7, v8
v_max3_f32 v5, -v6, |v7|, v8
v_max3_i32 v5, v6, v7, v8
v_max3_i32 v5, v6, -4, s8
v_max3_u32 v5, v6, v7, v8
v_max3_u32 v5, v6, -4, s8
v_med3_f32 v5, v6, v7, v8
v_med3_f32 v5, -v6, |v7|, v8
v_med3_i32 v5, v6, v7, v8
v_med3_i32 v5, v6, -4, s8
v_med3_u32 v5, v6, v7, v8
v_med3_u32 v5, v6, -4, s8
v_sad_u8 v5, v6, v7, v8
v_sad_u8 v5, v6, -4, s8
v_sad_hi_u8 v5, v6, v7, v8
v_sad_hi_u8 v5, v6, -4, s8
v_sad_u16 v5, v6, v7, v8
v_sad_u16 v5, v6, -4, s8
v_sad_u32 v5, v6, v7, v8
v_sad_u32 v5, v6, -4, s8
v_cvt_pk_u8_f32 v5, v6, v7, v8
v_cvt_pk_u8_f32 v5, v6, -4, s8
v_div_fixup_f32 v5, v6, v7, v8
v_div_fixup_f32 v5, -v6, |v7|, v8
v_div_fixup_f64 v[4:5], v[6:7], v[8:9], v[10:11]
v_lshl_b64 v[4:5], v[6:7], v8
v_lshr_b64 v[4:5], v[6:7], v8
v_ashr_i64 v[4:5], v[6:7], v8
v_add_f64 v[4:5], v[6:7], v[8:9]
v_add_f64 v[4:5], -v[6:7], |v[8:9]|
v_mul_f64 v[4:5], v[6:7], v[8:9]
v_mul_f64 v[4:5], -v[6:7], |v[8:9]|
v_min_f64 v[4:5], v[6:7], v[8:9]
v_min_f64 v[4:5], -v[6:7], |v[8:9]|
v_max_f64 v[4:5], v[6:7], v[8:9]
v_max_f64 v[4:5], -v[6:7], |v[8:9]|
v_ldexp_f64 v[4:5], v[6:7], v8
v_ldexp_f64 v[4:5], v[6:7], 1.0 clamp
v_mul_lo_u32 v5, v6, v7
v_mul_lo_u32 v5, s6, v7
v_mul_hi_u32 v5, v6, v7
v_mul_hi_u32 v5, s6, v7
v_mul_lo_i32 v5, v6, v7
v_mul_lo_i32 v5, s6, v7
v_mul_hi_i32 v5, v6, v7
v_mul_hi_i32 v5, s6, v7
v_div_scale_f32 v5, vcc, v6, v7, v8
v_div_scale_f64 v[4:5], vcc, v[6:7], v[8:9], v[10:11]
v_div_fmas_f32 v5, v6, v7, v8
v_div_fmas_f32 v5, -v6, |v7|, v8
v_div_fmas_f64 v[4:5], v[6:7], v[8:9], v[10:11]
v_msad_u8 v5, v6, v7, v8
v_msad_u8 v5, v6, -4, s8
v_trig_preop_f64 v[4:5], v[6:7], v8
v_trig_preop_f64 v[4:5], v[6:7], 1.0 clamp
v_mad_u64_u32 v[4:5], s[6:7], v8, v9, v[10:11]
v_mad_i64_i32 v[4:5], s[6:7], v8, v9, v[10:11]
ds_add_u32 v5, v6
ds_add_u32 v5, v6 offset:16
ds_sub_u32 v5, v6
ds_sub_u32 v5, v6 offset:16
ds_rsub_u32 v5, v6
ds_rsub_u32 v5, v6 offset:16
ds_inc_u32 v5, v6
ds_inc_u32 v5, v6 offset:16
ds_dec_u32 v5, v6
ds_dec_u32 v5, v6 offset:16
ds_min_i32 v5, v6
ds_min_i32 v5, v6 offset:16
ds_max_i32 v5, v6
ds_max_i32 v5, v6 offset:16
ds_min_u32 v5, v6
ds_min_u32 v5, v6 offset:16
ds_max_u32 v5, v6
ds_max_u32 v5, v6 offset:16
ds_and_b32 v5, v6
ds_and_b32 v5, v6 offset:16
ds_or_b32 v5, v6
ds_or_b32 v5, v6 offset:16
ds_xor_b32 v5, v6
ds_xor_b32 v5, v6 offset:16
ds_mskor_b32 v5, v6, v7
ds_mskor_b32 v5, v6, v7 offset:16
ds_write_b32 v5, v6
ds_write_b32 v5, v6 offset:16
ds_write2_b32 v5, v6, v7
ds_write2_b32 v5, v6, v7 offset0:1 offset1:2
ds_write2st64_b32 v5, v6, v7
ds_write2st64_b32 v5, v6, v7 offset0:1 offset1:2
ds_cmpst_b32 v5, v6, v7
ds_cmpst_b32 v5, v6, v7 offset:16
ds_cmpst_f32 v5, v6, v7
ds_cmpst_f32 v5, v6, v7 offset:16
ds_min_f32 v5, v6
ds_min_f32 v5, v6 offset:16
ds_max_f32 v5, v6
ds_max_f32 v5, v6 offset:16
ds_write_b8 v5, v6
ds_write_b8 v5, v6 offset:16
ds_write_b16 v5, v6
ds_write_b16 v5, v6 offset:16
ds_add_rtn_u32 v5, v6, v7
ds_add_rtn_u32 v5, v6, v7 offset:16
ds_sub_rtn_u32 v5, v6, v7
ds_sub_rtn_u32 v5, v6, v7 offset:16
ds_rsub_rtn_u32 v5, v6, v7
ds_rsub_rtn_u32 v5, v6, v7 offset:16
ds_inc_rtn_u32 v5, v6, v7
ds_inc_rtn_u32 v5, v6, v7 offset:16
ds_dec_rtn_u32 v5, v6, v7
ds_dec_rtn_u32 v5, v6, v7 offset:16
ds_min_rtn_i32 v5, v6, v7
ds_min_rtn_i32 v5, v6, v7 offset:16
ds_max_rtn_i32 v5, v6, v7
ds_max_rtn_i32 v5, v6, v7 offset:16
ds_min_rtn_u32 v5, v6, v7
ds_min_rtn_u32 v5, v6, v7 offset:16
ds_max_rtn_u32 v5, v6, v7
ds_max_rtn_u32 v5, v6, v7 offset:16
ds_and_rtn_b32 v5, v6, v7
ds_and_rtn_b32 v5, v6, v7 offset:16
ds_or_rtn_b32 v5, v6, v7
ds_or_rtn_b32 v5, v6, v7 offset:16
ds_xor_rtn_b32 v5, v6, v7
ds_xor_rtn_b32 v5, v6, v7 offset:16
ds_mskor_rtn_b32 v5, v6, v7, v8
ds_mskor_rtn_b32 v5, v6, v7, v8 offset:16
ds_wrxchg_rtn_b32 v5, v6, v7
ds_wrxchg_rtn_b32 v5, v6, v7 offset:16
ds_wrxchg2_rtn_b32 v[4:5], v6, v7, v8
ds_wrxchg2_rtn_b32 v[4:5], v6, v7, v8 offset0:1 offset1:2
ds_wrxchg2st64_rtn_b32 v[4:5], v6, v7, v8
ds_wrxchg2st64_rtn_b32 v[4:5], v6, v7, v8 offset0:1 offset1:2
ds_cmpst_rtn_b32 v5, v6, v7, v8
ds_cmpst_rtn_b32 v5, v6, v7, v8 offset:16
ds_cmpst_rtn_f32 v5, v6, v7, v8
ds_cmpst_rtn_f32 v5, v6, v7, v8 offset:16
ds_min_rtn_f32 v5, v6, v7
ds_min_rtn_f32 v5, v6, v7 offset:16
ds_max_rtn_f32 v5, v6, v7
ds_max_rtn_f32 v5, v6, v7 offset:16
ds_wrap_rtn_b32 v5, v6, v7, v8
ds_wrap_rtn_b32 v5, v6, v7, v8 offset:16
ds_swizzle_b32 v5, v6
ds_swizzle_b32 v5, v6 offset:16
ds_read_b32 v5, v6
ds_read_b32 v5, v6 offset:16
ds_read2_b32 v[4:5], v6
ds_read2_b32 v[4:5], v6 offset0:1 offset1:2
ds_read2st64_b32 v[4:5], v6
ds_read2st64_b32 v[4:5], v6 offset0:1 offset1:2
ds_read_i8 v5, v6
ds_read_i8 v5, v6 offset:16
ds_read_u8 v5, v6
ds_read_u8 v5, v6 offset:16
ds_read_i16 v5, v6
ds_read_i16 v5, v6 offset:16
ds_read_u16 v5, v6
ds_read_u16 v5, v6 offset:16
ds_consume v5
ds_consume v5 offset:16
ds_append v5
ds_append v5 offset:16
ds_ordered_count v5, v6
ds_ordered_count v5, v6 offset:65535 gds
ds_add_u64 v6, v[8:9]
ds_add_u64 v6, v[8:9] offset:16
ds_sub_u64 v6, v[8:9]
ds_sub_u64 v6, v[8:9] offset:16
ds_rsub_u64 v6, v[8:9]
ds_rsub_u64 v6, v[8:9] offset:16
ds_inc_u64 v6, v[8:9]
ds_inc_u64 v6, v[8:9] offset:16
ds_dec_u64 v6, v[8:9]
ds_dec_u64 v6, v[8:9] offset:16
ds_min_i64 v6, v[8:9]
ds_min_i64 v6, v[8:9] offset:16
ds_max_i64 v6, v[8:9]
ds_max_i64 v6, v[8:9] offset:16
ds_min_u64 v6, v[8:9]
ds_min_u64 v6, v[8:9] offset:16
ds_max_u64 v6, v[8:9]
ds_max_u64 v6, v[8:9] offset:16
ds_and_b64 v6, v[8:9]
ds_and_b64 v6, v[8:9] offset:16
ds_or_b64 v6, v[8:9]
ds_or_b64 v6, v[8:9] offset:16
ds_xor_b64 v6, v[8:9]
ds_xor_b64 v6, v[8:9] offset:16
ds_mskor_b64 v6, v[8:9], v[10:11]
ds_mskor_b64 v6, v[8:9], v[10:11] offset:16
ds_write_b64 v6, v[8:9]
ds_write_b64 v6, v[8:9] offset:16
ds_write2_b64 v6, v[8:9], v[10:11]
ds_write2_b64 v6, v[8:9], v[10:11] offset0:1 offset1:2
ds_write2st64_b64 v6, v[8:9], v[10:11]
ds_write2st64_b64 v6, v[8:9], v[10:11] offset0:1 offset1:2
ds_cmpst_b64 v6, v[8:9], v[10:11]
ds_cmpst_b64 v6, v[8:9], v[10:11] offset:16
ds_cmpst_f64 v6, v[8:9], v[10:11]
ds_cmpst_f64 v6, v[8:9], v[10:11] offset:16
ds_min_f64 v6, v[8:9]
ds_min_f64 v6, v[8:9] offset:16
ds_max_f64 v6, v[8:9]
ds_max_f64 v6, v[8:9] offset:16
ds_add_rtn_u64 v[4:5], v6, v[8:9]
ds_add_rtn_u64 v[4:5], v6, v[8:9] offset:16
ds_sub_rtn_u64 v[4:5], v6, v[8:9]
ds_sub_rtn_u64 v[4:5], v6, v[8:9] offset:16
ds_rsub_rtn_u64 v[4:5], v6, v[8:9]
ds_rsub_rtn_u64 v[4:5], v6, v[8:9] offset:16
ds_inc_rtn_u64 v[4:5], v6, v[8:9]
ds_inc_rtn_u64 v[4:5], v6, v[8:9] offset:16
ds_dec_rtn_u64 v[4:5], v6, v[8:9]
ds_dec_rtn_u64 v[4:5], v6, v[8:9] offset:16
ds_min_rtn_i64 v[4:5], v6, v[8:9]
ds_min_rtn_i64 v[4:5], v6, v[8:9] offset:16
ds_max_rtn_i64 v[4:5], v6, v[8:9]
ds_max_rtn_i64 v[4:5], v6, v[8:9] offset:16
ds_min_rtn_u64 v[4:5], v6, v[8:9]
ds_min_rtn_u64 v[4:5], v6, v[8:9] offset:16
ds_max_rtn_u64 v[4:5], v6, v[8:9]
ds_max_rtn_u64 v[4:5], v6, v[8:9] offset:16
ds_and_rtn_b64 v[4:5], v6, v[8:9]
ds_and_rtn_b64 v[4:5], v6, v[8:9] offset:16
ds_or_rtn_b64 v[4:5], v6, v[8:9]
ds_or_rtn_b64 v[4:5], v6, v[8:9] offset:16
ds_xor_rtn_b64 v[4:5], v6, v[8:9]
ds_xor_rtn_b64 v[4:5], v6, v[8:9] offset:16
ds_mskor_rtn_b64 v[4:5], v6, v[8:9], v[10:11]
ds_mskor_rtn_b64 v[4:5], v6, v[8:9], v[10:11] offset:16
ds_wrxchg_rtn_b64 v[4:5], v6, v[8:9]
ds_wrxchg_rtn_b64 v[4:5], v6, v[8:9] offset:16
ds_wrxchg2_rtn_b64 v[4:7], v6, v[8:9], v[10:11]
ds_wrxchg2_rtn_b64 v[4:7], v6, v[8:9], v[10:11] offset0:1 offset1:2
ds_wrxchg2st64_rtn_b64 v[4:7], v6, v[8:9], v[10:11]
ds_wrxchg2st64_rtn_b64 v[4:7], v6, v[8:9], v[10:11] offset0:1 offset1:2
ds_cmpst_rtn_b64 v[4:5], v6, v[8:9], v[10:11]
ds_cmpst_rtn_b64 v[4:5], v6, v[8:9], v[10:11] offset:16
ds_cmpst_rtn_f64 v[4:5], v6, v[8:9], v[10:11]
ds_cmpst_rtn_f64 v[4:5], v6, v[8:9], v[10:11] offset:16
ds_min_rtn_f64 v[4:5], v6, v[8:9]
ds_min_rtn_f64 v[4:5], v6, v[8:9] offset:16
ds_max_rtn_f64 v[4:5], v6, v[8:9]
ds_max_rtn_f64 v[4:5], v6, v[8:9] offset:16
ds_read_b64 v[4:5], v6
ds_read_b64 v[4:5], v6 offset:16
ds_read2_b64 v[4:7], v6
ds_read2_b64 v[4:7], v6 offset0:1 offset1:2
ds_read2st64_b64 v[4:7], v6
ds_read2st64_b64 v[4:7], v6 offset0:1 offset1:2
ds_condxchg32_rtn_b64 v[4:5], v6, v[8:9]
ds_condxchg32_rtn_b64 v[4:5], v6, v[8:9] offset:16
ds_add_src2_u32 v5
ds_add_src2_u32 v5 offset:16
ds_sub_src2_u32 v5
ds_sub_src2_u32 v5 offset:16
ds_rsub_src2_u32 v5
ds_rsub_src2_u32 v5 offset:16
ds_inc_src2_u32 v5
ds_inc_src2_u32 v5 offset:16
ds_dec_src2_u32 v5
ds_dec_src2_u32 v5 offset:16
ds_min_src2_i32 v5
ds_min_src2_i32 v5 offset:16
ds_max_src2_i32 v5
ds_max_src2_i32 v5 offset:16
ds_min_src2_u32 v5
ds_min_src2_u32 v5 offset:16
ds_max_src2_u32 v5
ds_max_src2_u32 v5 offset:16
ds_and_src2_b32 v5
ds_and_src2_b32 v5 offset:16
ds_or_src2_b32 v5
ds_or_src2_b32 v5 offset:16
ds_xor_src2_b32 v5
ds_xor_src2_b32 v5 offset:16
ds_write_src2_b32 v5
ds_write_src2_b32 v5 offset:16
ds_min_src2_f32 v5
ds_min_src2_f32 v5 offset:16
ds_max_src2_f32 v5
ds_max_src2_f32 v5 offset:16
ds_add_src2_u64 v5
ds_add_src2_u64 v5 offset:16
ds_sub_src2_u64 v5
ds_sub_src2_u64 v5 offset:16
ds_rsub_src2_u64 v5
ds_rsub_src2_u64 v5 offset:16
ds_inc_src2_u64 v5
ds_inc_src2_u64 v5 offset:16
ds_dec_src2_u64 v5
ds_dec_src2_u64 v5 offset:16
ds_min_src2_i64 v5
ds_min_src2_i64 v5 offset:16
ds_max_src2_i64 v5
ds_max_src2_i64 v5 offset:16
ds_min_src2_u64 v5
ds_min_src2_u64 v5 offset:16
ds_max_src2_u64 v5
ds_max_src2_u64 v5 offset:16
ds_and_src2_b64 v5
ds_and_src2_b64 v5 offset:16
ds_or_src2_b64 v5
ds_or_src2_b64 v5 offset:16
ds_xor_src2_b64 v5
ds_xor_src2_b64 v5 offset:16
ds_write_src2_b64 v5
ds_write_src2_b64 v5 offset:16
ds_min_src2_f64 v5
ds_min_src2_f64 v5 offset:16
ds_max_src2_f64 v5
ds_max_src2_f64 v5 offset:16
buffer_load_format_x v5, v6, s[8:11], s3 offen offset:16
buffer_load_format_x v5, v[6:7], s[8:11], 0 addr64
buffer_load_format_xy v[4:5], v6, s[8:11], 0 idxen
buffer_load_format_xy v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_load_format_xyz v[4:6], v6, s[12:15], 1 idxen offset:4095
buffer_load_format_xyzw v[4:7], v6, s[8:11], s3 offen glc slc
buffer_load_format_xyzw v[4:7], v6, s[8:11], s3 idxen glc
buffer_store_format_x v5, v6, s[8:11], s3 offen offset:16
buffer_store_format_x v5, v[6:7], s[8:11], 0 addr64
buffer_store_format_xy v[4:5], v6, s[8:11], 0 idxen
buffer_store_format_xy v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_store_format_xyz v[4:6], v6, s[12:15], 1 idxen offset:4095
buffer_store_format_xyzw v[4:7], v6, s[8:11], s3 offen glc slc
buffer_store_format_xyzw v[4:7], v6, s[8:11], s3 idxen glc
buffer_load_ubyte v5, v6, s[8:11], s3 offen offset:16
buffer_load_ubyte v5, v[6:7], s[8:11], 0 addr64
buffer_load_sbyte v5, v6, s[8:11], s3 offen offset:16
buffer_load_sbyte v5, v[6:7], s[8:11], 0 addr64
buffer_load_ushort v5, v6, s[8:11], s3 offen offset:16
buffer_load_ushort v5, v[6:7], s[8:11], 0 addr64
buffer_load_sshort v5, v6, s[8:11], s3 offen offset:16
buffer_load_sshort v5, v[6:7], s[8:11], 0 addr64
buffer_load_dword v5, v6, s[8:11], s3 offen offset:16
buffer_load_dword v5, v[6:7], s[8:11], 0 addr64
buffer_load_dwordx2 v[4:5], v6, s[8:11], 0 idxen
buffer_load_dwordx2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_load_dwordx4 v[4:7], v6, s[8:11], s3 offen glc slc
buffer_load_dwordx4 v[4:7], v6, s[8:11], s3 idxen glc
buffer_load_dwordx3 v[4:6], v6, s[12:15], 1 idxen offset:4095
buffer_store_byte v5, v6, s[8:11], s3 offen offset:16
buffer_store_byte v5, v[6:7], s[8:11], 0 addr64
buffer_store_short v5, v6, s[8:11], s3 offen offset:16
buffer_store_short v5, v[6:7], s[8:11], 0 addr64
buffer_store_dword v5, v6, s[8:11], s3 offen offset:16
buffer_store_dword v5, v[6:7], s[8:11], 0 addr64
buffer_store_dwordx2 v[4:5], v6, s[8:11], 0 idxen
buffer_store_dwordx2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_store_dwordx4 v[4:7], v6, s[8:11], s3 offen glc slc
buffer_store_dwordx4 v[4:7], v6, s[8:11], s3 idxen glc
buffer_store_dwordx3 v[4:6], v6, s[12:15], 1 idxen offset:4095
buffer_atomic_swap v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_swap v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_cmpswap v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_cmpswap v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_add v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_add v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_sub v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_sub v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_smin v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_smin v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_umin v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_umin v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_smax v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_smax v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_umax v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_umax v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_and v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_and v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_or v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_or v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_xor v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_xor v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_inc v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_inc v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_dec v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_dec v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_fcmpswap v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_fcmpswap v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_fmin v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_fmin v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_fmax v5, v6, s[8:11], s3 offen offset:16
buffer_atomic_fmax v5, v[6:7], s[8:11], 0 addr64
buffer_atomic_swap_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_swap_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_cmpswap_x2 v[4:7], v6, s[8:11], s3 offen glc slc
buffer_atomic_cmpswap_x2 v[4:7], v6, s[8:11], s3 idxen glc
buffer_atomic_add_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_add_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_sub_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_sub_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_smin_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_smin_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_umin_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_umin_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_smax_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_smax_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_umax_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_umax_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_and_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_and_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_or_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_or_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_xor_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_xor_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_inc_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_inc_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_dec_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_dec_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_fcmpswap_x2 v[4:7], v6, s[8:11], s3 offen glc slc
buffer_atomic_fcmpswap_x2 v[4:7], v6, s[8:11], s3 idxen glc
buffer_atomic_fmin_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_fmin_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
buffer_atomic_fmax_x2 v[4:5], v6, s[8:11], 0 idxen
buffer_atomic_fmax_x2 v[4:5], v[6:7], s[8:11], 0 addr64 glc
tbuffer_load_format_x v5, v6, s[8:11], s3 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT] idxen offset:8
tbuffer_load_format_x v5, v6, s[8:11], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT] offen glc
tbuffer_load_format_xy v[4:5], v6, s[8:11], s3 format:[BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_FLOAT] idxen offset:8
tbuffer_load_format_xy v[4:5], v6, s[8:11], 0 format:[BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_UINT] offen glc
tbuffer_load_format_xyz v[4:6], v6, s[8:11], s3 format:[BUF_DATA_FORMAT_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen offset:8
tbuffer_load_format_xyz v[4:6], v6, s[8:11], 0 format:[BUF_DATA_FORMAT_32_32_32,BUF_NUM_FORMAT_UINT] offen glc
tbuffer_load_format_xyzw v[4:7], v6, s[8:11], s3 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen offset:8
tbuffer_load_format_xyzw v[4:7], v6, s[8:11], 0 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_UINT] offen glc
tbuffer_store_format_x v5, v6, s[8:11], s3 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT] idxen offset:8
tbuffer_store_format_x v5, v6, s[8:11], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT] offen glc
tbuffer_store_format_xy v[4:5], v6, s[8:11], s3 format:[BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_FLOAT] idxen offset:8
tbuffer_store_format_xy v[4:5], v6, s[8:11], 0 format:[BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_UINT] offen glc
tbuffer_store_format_xyz v[4:6], v6, s[8:11], s3 format:[BUF_DATA_FORMAT_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen offset:8
tbuffer_store_format_xyz v[4:6], v6, s[8:11], 0 format:[BUF_DATA_FORMAT_32_32_32,BUF_NUM_FORMAT_UINT] offen glc
tbuffer_store_format_xyzw v[4:7], v6, s[8:11], s3 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen offset:8
tbuffer_store_format_xyzw v[4:7], v6, s[8:11], 0 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_UINT] offen glc
image_load v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_load v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_load_mip v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_load_mip v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_load_pck v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_load_pck v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_load_pck_sgn v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_load_pck_sgn v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_load_mip_pck v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_load_mip_pck v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_load_mip_pck_sgn v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_load_mip_pck_sgn v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_store v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_store v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_store_mip v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_store_mip v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_store_pck v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_store_pck v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_store_mip_pck v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_store_mip_pck v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_get_resinfo v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_get_resinfo v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_swap v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_swap v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_cmpswap v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_atomic_cmpswap v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_add v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_add v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_sub v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_sub v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_smin v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_smin v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_umin v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_umin v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_smax v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_smax v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_umax v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_umax v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_and v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_and v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_or v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_or v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_xor v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_xor v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_inc v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_inc v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_dec v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_dec v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_fcmpswap v[4:7], v[8:11], s[16:23] dmask:0xf unorm
image_atomic_fcmpswap v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_fmin v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_fmin v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_atomic_fmax v5, v[8:9], s[16:23] dmask:0x1 unorm glc
image_atomic_fmax v[4:5], v[8:9], s[16:23] dmask:0x3 unorm glc
image_sample v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample v5, v8, s[16:23], s[24:27] dmask:0x2 da
image_sample_cl v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_cl v5, v8, s[16:23], s[24:27] dmask:0x2 da
image_sample_d v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_d v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_d_cl v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_d_cl v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_l v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_l v5, v8, s[16:23], s[24:27] dmask:0x2 da
image_sample_b v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_b v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_b_cl v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_b_cl v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_lz v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_lz v5, v8, s[16:23], s[24:27] dmask:0x2 da
image_sample_c v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_c_cl v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_cl v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_c_d v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_d v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_d_cl v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_d_cl v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_l v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_l v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_c_b v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_b v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_b_cl v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_b_cl v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_lz v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_lz v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_o v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_cl_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_cl_o v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_d_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_d_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_d_cl_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_d_cl_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_l_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_l_o v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_b_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_b_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_b_cl_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_b_cl_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_lz_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_lz_o v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
image_sample_c_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_cl_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_cl_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_d_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_d_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_d_cl_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_d_cl_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_l_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_l_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_b_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_b_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_b_cl_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_b_cl_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_sample_c_lz_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_c_lz_o v5, v[8:11], s[16:23], s[24:27] dmask:0x1
image_gather4 v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4 v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_cl v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_cl v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_l v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_l v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_b v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_b v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_b_cl v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_b_cl v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_lz v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_lz v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_c v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_cl v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_c_cl v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_l v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_c_l v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_b v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_b v[4:7], v[8:15], s[16:23], s[24:27] dmask:0x4
image_gather4_c_b_cl v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_b_cl v[4:7], v[8:15], s[16:23], s[24:27] dmask:0x4
image_gather4_c_lz v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_c_lz v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_o v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_cl_o v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_cl_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_l_o v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_l_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_b_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_b_o v[4:7], v[8:15], s[16:23], s[24:27] dmask:0x4
image_gather4_b_cl_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_b_cl_o v[4:7], v[8:15], s[16:23], s[24:27] dmask:0x4
image_gather4_lz_o v[4:7], v[8:9], s[16:23], s[24:27] dmask:0x1
image_gather4_lz_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_o v[4:7], v[8:15], s[16:23], s[24:27] dmask:0x4
image_gather4_c_cl_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_cl_o v[4:7], v[8:15], s[16:23], s[24:27] dmask:0x4
image_gather4_c_l_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_l_o v[4:7], v[8:15], s[16:23], s[24:27] dmask:0x4
image_gather4_c_b_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_b_o v[4:7], v[8:15], s[16:23], s[24:27] dmask:0x4
image_gather4_c_b_cl_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_b_cl_o v[4:7], v[8:15], s[16:23], s[24:27] dmask:0x4
image_gather4_c_lz_o v[4:7], v[8:11], s[16:23], s[24:27] dmask:0x2
image_gather4_c_lz_o v[4:7], v[8:15], s[16:23], s[24:27] dmask:0x4
image_get_lod v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_get_lod v5, v8, s[16:23], s[24:27] dmask:0x2 da
image_sample_cd v[4:7], v[8:11], s[16:23], s[24:27] dmask:0xf
image_sample_cd v[4:5], v[8:9], s[16:23], s[24:27] dmask:0x3 unorm glc
v_cmp_t_i32 vcc, v6, v7
v_cmp_t_i32 vcc, s6, v7
v_cmp_t_i32_e64 s[4:5], v6, v7
v_cmpx_ne_i32 vcc, v6, v7
v_cmpx_ne_i32 vcc, s6, v7
v_cmpx_ne_i32_e64 s[4:5], v6, v7
v_cmpx_t_i32 vcc, v6, v7
v_cmpx_t_i32 vcc, s6, v7
v_cmpx_t_i32_e64 s[4:5], v6, v7
v_cmp_ne_i64 vcc, v[6:7], v[8:9]
v_cmp_ne_i64 vcc, s[6:7], v[8:9]
v_cmp_ne_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_t_i64 vcc, v[6:7], v[8:9]
v_cmp_t_i64 vcc, s[6:7], v[8:9]
v_cmp_t_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_ne_i64 vcc, v[6:7], v[8:9]
v_cmpx_ne_i64 vcc, s[6:7], v[8:9]
v_cmpx_ne_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_t_i64 vcc, v[6:7], v[8:9]
v_cmpx_t_i64 vcc, s[6:7], v[8:9]
v_cmpx_t_i64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_t_u32 vcc, v6, v7
v_cmp_t_u32 vcc, s6, v7
v_cmp_t_u32_e64 s[4:5], v6, v7
v_cmpx_t_u32 vcc, v6, v7
v_cmpx_t_u32 vcc, s6, v7
v_cmpx_t_u32_e64 s[4:5], v6, v7
v_cmp_ne_u64 vcc, v[6:7], v[8:9]
v_cmp_ne_u64 vcc, s[6:7], v[8:9]
v_cmp_ne_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmp_t_u64 vcc, v[6:7], v[8:9]
v_cmp_t_u64 vcc, s[6:7], v[8:9]
v_cmp_t_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_ne_u64 vcc, v[6:7], v[8:9]
v_cmpx_ne_u64 vcc, s[6:7], v[8:9]
v_cmpx_ne_u64_e64 s[4:5], v[6:7], v[8:9]
v_cmpx_t_u64 vcc, v[6:7], v[8:9]
v_cmpx_t_u64 vcc, s[6:7], v[8:9]
v_cmpx_t_u64_e64 s[4:5], v[6:7], v[8:9]
s_load_dword s5, s[4:5], 0x10
s_load_dword s5, s[4:5], s8
s_load_dwordx2 s[6:7], s[2:3], 0xff
s_load_dwordx4 s[8:11], s[4:5], 0x4
s_load_dwordx8 s[8:15], s[6:7], 0x0
s_load_dwordx16 s[16:31], s[4:5], s9
s_buffer_load_dword s5, s[4:7], 0x1
s_buffer_load_dword s5, s[8:11], 0x12345
s_buffer_load_dwordx2 s[6:7], s[4:7], s3
s_buffer_load_dwordx4 s[8:11], s[12:15], 0x20
s_buffer_load_dwordx8 s[8:15], s[4:7], 0x8
s_buffer_load_dwordx16 s[16:31], s[4:7], 0x40
s_load_dword s5, s[4:5], m0
s_memtime s[2:3]
s_nop 3
s_endpgm
s_branch 5
s_branch -7
s_cbranch_scc0 2
s_cbranch_scc1 -3
s_cbranch_vccz 4
s_cbranch_vccnz 0
s_cbranch_execz 10
s_cbranch_execnz -1
s_barrier
s_waitcnt vmcnt(0)
s_waitcnt lgkmcnt(0)
s_waitcnt vmcnt(1) expcnt(2) lgkmcnt(3)
s_sethalt 1
s_sleep 2
s_setprio 3
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
s_sendmsghalt sendmsg(MSG_INTERRUPT)
s_trap 2
s_icache_inv
s_incperflevel 1
s_decperflevel 2
s_ttracedata
s_cbranch_cdbgsys 3
s_cbranch_cdbguser 3
s_cbranch_cdbgsys_or_user 3
s_cbranch_cdbgsys_and_user 3
s_nop 0
exp mrt0 v0, v1, v2, v3 done vm
exp mrt7 v4, off, v5, off
exp mrtz v1, off, off, off done
exp pos0 v0, v1, v2, v3
exp param31 v8, v9, v10, v11
exp null off, off, off, off done vm
exp mrt1 v2, v2, v3, v3 compr
exp pos3 v7, v6, v5, v4 done
exp param0 off, v200, off, v255
v_interp_p1_f32 v5, v6, attr3.y
v_interp_p2_f32 v5, v7, attr31.w
v_interp_mov_f32 v5, p20, attr1.z
v_interp_mov_f32 v9, p0, attr0.x
v_interp_mov_f32 v9, p10, attr2.w
v_interp_p1_f32 v255, v0, attr63.x
