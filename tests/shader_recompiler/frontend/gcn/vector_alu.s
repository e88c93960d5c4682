; Vector-ALU instructions run one at a time by the vector-ALU tests (PS4 generation).
v_add_i32_e32 v0, vcc, v2, v4
v_add_i32_e64 v0, s[10:11], v2, v4
v_sub_i32_e32 v0, vcc, v2, v4
v_subrev_i32_e64 v0, s[10:11], v2, v4
v_addc_u32_e32 v0, vcc, v2, v4, vcc
v_addc_u32_e64 v0, s[10:11], v2, v4, s[12:13]
v_subb_u32_e64 v0, s[10:11], v2, v4, s[12:13]
v_subbrev_u32_e32 v0, vcc, v2, v4, vcc
v_mul_lo_u32 v0, v2, v4
v_mul_lo_i32 v0, v2, v4
v_mul_hi_u32 v0, v2, v4
v_mul_hi_i32 v0, v2, v4
v_mul_i32_i24_e32 v0, v2, v4
v_mul_u32_u24_e32 v0, v2, v4
v_mad_i32_i24 v0, v2, v4, v6
v_mad_u32_u24 v0, v2, v4, v6
v_mad_u64_u32 v[0:1], s[10:11], v2, v4, v[6:7]
v_mad_u64_u32 v[0:1], vcc, v2, v4, v[6:7]
v_sad_u32 v0, v2, v4, v6
v_sad_u32 v0, 0, v4, v6
v_min_i32_e32 v0, v2, v4
v_max_i32_e32 v0, v2, v4
v_min_u32_e32 v0, v2, v4
v_max_u32_e32 v0, v2, v4
v_min3_i32 v0, v2, v4, v6
v_min3_u32 v0, v2, v4, v6
v_max3_i32 v0, v2, v4, v6
v_max3_u32 v0, v2, v4, v6
v_med3_i32 v0, v2, v4, v6
v_med3_u32 v0, v2, v4, v6
v_and_b32_e32 v0, v2, v4
v_or_b32_e32 v0, v2, v4
v_xor_b32_e32 v0, v2, v4
v_not_b32_e32 v0, v2
v_lshlrev_b32_e32 v0, v2, v4
v_lshrrev_b32_e32 v0, v2, v4
v_ashrrev_i32_e32 v0, v2, v4
v_lshlrev_b32_e32 v0, 32, v4
v_lshl_b32_e32 v0, v2, v4
v_lshr_b32_e32 v0, v2, v4
v_ashr_i32_e32 v0, v2, v4
v_lshl_b64 v[0:1], v[2:3], v4
v_lshr_b64 v[0:1], v[2:3], v4
v_ashr_i64 v[0:1], v[2:3], v4
v_bfe_u32 v0, v2, v4, v6
v_bfe_i32 v0, v2, v4, v6
v_bfe_u32 v0, v2, 40, v6
v_bfe_i32 v0, v2, 24, 16
v_bfi_b32 v0, v2, v4, v6
v_bfm_b32_e32 v0, v2, v4
v_bfrev_b32_e32 v0, v2
v_bcnt_u32_b32_e32 v0, v2, v4
v_mbcnt_lo_u32_b32_e32 v0, v2, v4
v_mbcnt_hi_u32_b32_e32 v0, v2, v4
v_ffbl_b32_e32 v0, v2
v_ffbh_i32_e32 v0, v2
v_ffbh_u32_e32 v0, v2
v_alignbit_b32 v0, v2, v4, v6
v_alignbyte_b32 v0, v2, v4, v6
v_cndmask_b32_e32 v0, v2, v4, vcc
v_cndmask_b32_e64 v0, v2, v4, s[12:13]
v_movrels_b32_e32 v0, v2
v_movreld_b32_e32 v4, v2
v_movrelsd_b32_e32 v4, v2
v_add_f32_e32 v0, v2, v4
v_sub_f32_e32 v0, v2, v4
v_subrev_f32_e32 v0, v2, v4
v_mul_f32_e32 v0, v2, v4
v_mac_f32_e32 v0, v2, v4
v_mad_f32 v0, v2, v4, v6
v_madak_f32 v0, v2, v4, 0xbf801000
v_madmk_f32 v0, v2, 0xbf801000, v4
v_fma_f32 v0, v2, v4, v6
v_mul_legacy_f32_e32 v0, v2, v4
v_mac_legacy_f32_e32 v0, v2, v4
v_mad_legacy_f32 v0, v2, v4, v6
v_min_f32_e32 v0, v2, v4
v_max_f32_e32 v0, v2, v4
v_min_legacy_f32_e32 v0, v2, v4
v_max_legacy_f32_e32 v0, v2, v4
v_min3_f32 v0, v2, v4, v6
v_max3_f32 v0, v2, v4, v6
v_med3_f32 v0, v2, v4, v6
v_floor_f32_e32 v0, v2
v_ceil_f32_e32 v0, v2
v_trunc_f32_e32 v0, v2
v_rndne_f32_e32 v0, v2
v_rcp_f32_e32 v0, v2
v_rcp_legacy_f32_e32 v0, v2
v_sqrt_f32_e32 v0, v2
v_sin_f32_e32 v0, v2
v_ldexp_f32_e32 v0, v2, v4
v_mov_b32_e32 v0, v2
v_add_f32_e64 v0, v2, v4 clamp
v_mul_f32_e64 v0, -v2, |v4| div:2
v_cndmask_b32_e64 v0, -v2, |v4|, s[12:13]
v_add_f64 v[0:1], v[2:3], v[4:5]
v_mul_f64 v[0:1], v[2:3], -v[4:5]
v_fma_f64 v[0:1], v[2:3], v[4:5], v[6:7]
v_min_f64 v[0:1], v[2:3], v[4:5]
v_floor_f64_e32 v[0:1], v[2:3]
v_frexp_exp_i32_f64_e32 v0, v[2:3]
v_cmp_f_f32_e64 s[10:11], v2, v4
v_cmp_lt_f32_e32 vcc, v2, v4
v_cmp_eq_f32_e64 s[10:11], v2, v4
v_cmp_le_f32_e64 s[10:11], v2, v4
v_cmp_gt_f32_e64 s[10:11], v2, v4
v_cmp_lg_f32_e64 s[10:11], v2, v4
v_cmp_ge_f32_e64 s[10:11], v2, v4
v_cmp_u_f32_e64 s[10:11], v2, v4
v_cmp_nge_f32_e64 s[10:11], v2, v4
v_cmp_ngt_f32_e32 vcc, v2, v4
v_cmp_nle_f32_e64 s[10:11], v2, v4
v_cmp_neq_f32_e64 s[10:11], v2, v4
v_cmp_nlt_f32_e64 s[10:11], v2, v4
v_cmpx_lt_f32_e64 s[10:11], v2, v4
v_cmpx_nlg_f32_e32 vcc, v2, v4
v_cmpx_nge_f32_e64 s[10:11], v2, v4
v_cmpx_tru_f32_e64 s[10:11], v2, v4
v_cmpx_f_f32_e64 s[10:11], v2, v4
v_cmp_lt_f64_e64 s[10:11], v[2:3], v[4:5]
v_cmp_nge_f64_e64 s[10:11], v[2:3], v[4:5]
v_cmp_neq_f64_e32 vcc, v[2:3], v[4:5]
v_cmp_u_f64_e64 s[10:11], v[2:3], v[4:5]
v_cmp_lt_i32_e64 s[10:11], v2, v4
v_cmp_ge_u32_e32 vcc, v2, v4
v_cmpx_gt_u32_e64 s[10:11], v2, v4
v_cmp_t_u32_e64 s[10:11], v2, v4
v_cmp_lt_i64_e64 s[10:11], v[2:3], v[4:5]
v_cmp_gt_u64_e64 s[10:11], v[2:3], v[4:5]
v_cmpx_eq_u64_e64 s[10:11], v[2:3], v[4:5]
v_cmp_f_i64_e64 s[10:11], v[2:3], v[4:5]
v_cmp_t_i64_e64 s[10:11], v[2:3], v[4:5]
v_cmp_class_f32_e64 s[10:11], v2, 3
v_cvt_i32_f32_e32 v0, v2
v_cvt_u32_f32_e32 v0, v2
v_cvt_rpi_i32_f32_e32 v0, v2
v_cvt_flr_i32_f32_e32 v0, v2
v_cvt_f32_i32_e32 v0, v2
v_cvt_f32_u32_e32 v0, v2
v_cvt_i32_f64_e32 v0, v[2:3]
v_cvt_f64_i32_e32 v[0:1], v2
v_cvt_f64_u32_e32 v[0:1], v2
v_cvt_f32_f64_e32 v0, v[2:3]
v_cvt_f64_f32_e32 v[0:1], v2
v_cvt_f16_f32_e32 v0, v2
v_cvt_f32_f16_e32 v0, v2
v_cvt_f32_ubyte0_e32 v0, v2
v_cvt_f32_ubyte3_e32 v0, v2
v_cvt_off_f32_i4_e32 v0, v2
v_cvt_off_f32_i4_e32 v0, 8
v_cvt_off_f32_i4_e32 v0, 23
v_cvt_pkrtz_f16_f32_e32 v0, v2, v4
v_cvt_pknorm_u16_f32_e32 v0, v2, v4
v_cvt_pknorm_i16_f32_e32 v0, v2, v4
v_cvt_pk_u16_u32_e32 v0, v2, v4
v_cvt_pk_i16_i32_e32 v0, v2, v4
v_cvt_pk_u8_f32 v0, v2, v4, v6
v_add_f32_e64 v0, v2, v4 clamp mul:4
v_cmp_class_f32_e64 s[10:11], v2, v4
v_cmp_o_f32_e64 s[10:11], v2, v4
v_cmp_nlg_f32_e64 s[10:11], v2, v4
v_cmpx_class_f32_e64 s[10:11], v2, v4
v_cmps_lt_f32_e64 s[10:11], v2, v4
v_cmp_class_f64_e64 s[10:11], v[2:3], v4
v_cmp_class_f32_e64 s[10:11], v2, 48
v_cmp_class_f32_e64 s[10:11], v2, 60
