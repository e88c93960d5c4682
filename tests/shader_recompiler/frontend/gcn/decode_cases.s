; Instructions whose decoded control fields, types and counts are checked one by one.
s_mov_b32 vcc_hi, 0x12345678
s_endpgm
v_mov_b32 v0, v255
v_mov_b32 v0, 0x3f800001
v_cmp_lt_f32 vcc, v1, v2
v_cmp_lt_f32_e64 s[6:7], v1, v2
v_add_i32_e64 v0, s[2:3], v1, v2
v_mad_u64_u32 v[0:1], s[2:3], v1, v2, v[4:5]
v_mad_i64_i32 v[0:1], s[2:3], v1, v2, v[4:5]
v_addc_u32_e64 v0, s[2:3], v1, v2, s[4:5]
v_madmk_f32 v0, v1, 0x40000000, v2
v_readfirstlane_b32 s5, v1
s_load_dwordx8 s[8:15], s[4:5], 0x10
s_buffer_load_dwordx16 s[16:31], s[4:7], s3
s_buffer_load_dword s5, s[8:11], 0x12345
ds_write2_b32 v0, v1, v2 offset0:4 offset1:8
ds_write2st64_b64 v0, v[2:3], v[4:5] offset0:1 offset1:2
ds_read_i8 v0, v1
ds_read_u16 v0, v1
ds_add_src2_u32 v1 offset:4
ds_max_rtn_i64 v[0:1], v2, v[4:5]
buffer_load_format_xyz v[0:2], v1, s[4:7], 0 idxen
buffer_store_format_xy v[0:1], v1, s[4:7], 0 idxen
buffer_load_sshort v0, v1, s[4:7], 0 offen
buffer_store_byte v0, v1, s[4:7], 0 offen
buffer_load_dwordx3 v[0:2], v1, s[4:7], 0 offen
buffer_atomic_add v0, v1, s[4:7], 0 offen glc
buffer_atomic_cmpswap_x2 v[0:3], v1, s[4:7], 0 offen glc
tbuffer_store_format_xyz v[0:2], v1, s[4:7], 0 format:[BUF_DATA_FORMAT_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen
image_sample_c_lz_o v0, v[4:7], s[8:15], s[16:19] dmask:0x1
image_sample_c_b_cl_o v0, v[4:11], s[8:15], s[16:19] dmask:0x1
image_sample_cd v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf
image_load v[0:3], v[4:5], s[8:15] dmask:0xf unorm
image_gather4_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_get_lod v[0:1], v[4:5], s[8:15], s[16:19] dmask:0x3
s_movk_i32 vcc_lo, 0x8001
s_movk_i32 s5, 0x1234
s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0x7
v_interp_p2_f32 v3, v9, attr5.z
exp mrt0 v0, v1, v2, v3 done vm
s_rfe_b64 s[4:5]
v_cmpx_gt_u32 vcc, v1, v2
v_cmps_lt_f64 vcc, v[0:1], v[2:3]
v_cmpsx_tru_f64 vcc, v[0:1], v[2:3]
v_cmp_class_f32 vcc, v1, v2
v_cmpx_class_f64 vcc, v[0:1], v2
v_cmpx_t_u64 vcc, v[0:1], v[2:3]
