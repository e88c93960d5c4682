// Data-share and lane-access instructions translated one at a time by the translation tests.
ds_write_b32 v0, v1 offset:256
ds_write_b32 v0, v1 offset:4
ds_read_b32 v2, v0 offset:256
ds_write2_b32 v0, v1, v2 offset0:1 offset1:2
ds_write2st64_b64 v0, v[1:2], v[3:4] offset0:1
ds_read2_b32 v[4:5], v0 offset0:3 offset1:7
ds_read2_b64 v[4:7], v0 offset1:1
ds_read_b64 v[4:5], v0 offset:8
ds_read_u16 v1, v0 offset:8
ds_write_b16 v0, v1
ds_add_u32 v0, v1
ds_add_rtn_u32 v2, v0, v1 offset:260
ds_min_u32 v0, v1 gds
ds_max_i32 v0, v1
ds_inc_u32 v0, v1
ds_sub_rtn_u32 v2, v0, v1
ds_inc_rtn_u32 v2, v0, v1
ds_min_rtn_i32 v2, v0, v1
ds_add_u64 v0, v[1:2]
ds_append v1
ds_consume v1 offset:8
ds_cmpst_b32 v0, v1, v2 offset:260 gds
ds_cmpst_rtn_b64 v[4:5], v0, v[1:2], v[2:3]
ds_swizzle_b32 v1, v0 offset:0x801f
ds_swizzle_b32 v1, v0 offset:0x00aa
ds_swizzle_b32 v1, v0 offset:0x041f
ds_swizzle_b32 v1, v0 offset:0x80aa
ds_swizzle_b32 v1, v0 offset:0x7fe0
v_readlane_b32 s1, v2, s3
v_writelane_b32 v2, s1, 5
v_readfirstlane_b32 s1, v2
