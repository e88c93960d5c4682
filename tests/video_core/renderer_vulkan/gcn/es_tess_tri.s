// The triangle domain shader run as the export stage, before a geometry shader: its position (the
// three output control points' x and y weighted by the tessellation coordinate) and parameter 0
// (the four patch constants), read from LDS at addresses made from the tessellation constants in
// s[0:3], go to the ES-GS ring through s[4:7] one dword at a time, as the guest compiler writes
// them: the position in dwords 0 to 3, the parameter in dwords 4 to 7.
  s_buffer_load_dword s8, s[0:3], 0x3
  s_buffer_load_dword s9, s[0:3], 0x1
  s_buffer_load_dword s0, s[0:3], 0x5
  s_mov_b32 m0, -1
  v_mov_b32 v5, 1.0
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, s8
  s_add_i32 s1, s8, s9
  ds_read_b32 v3, v2
  ds_read_b32 v4, v2 offset:4
  v_mov_b32 v2, s1
  s_add_i32 s1, s1, s9
  ds_read_b32 v6, v2
  ds_read_b32 v7, v2 offset:4
  v_mov_b32 v2, s1
  ds_read_b32 v8, v2
  ds_read_b32 v9, v2 offset:4
  v_add_f32 v2, v0, v1
  v_sub_f32 v10, 1.0, v2
  s_waitcnt lgkmcnt(5)
  v_mul_f32 v2, v3, v0
  s_waitcnt lgkmcnt(3)
  v_mul_f32 v3, v6, v1
  s_waitcnt lgkmcnt(1)
  v_mul_f32 v6, v8, v10
  v_add_f32 v2, v2, v3
  v_mul_f32 v0, v4, v0
  v_mov_b32 v4, s0
  v_add_f32 v2, v2, v6
  v_mul_f32 v1, v7, v1
  s_waitcnt lgkmcnt(0)
  v_mul_f32 v3, v9, v10
  ds_read_b32 v6, v4
  ds_read_b32 v7, v4 offset:4
  ds_read_b32 v8, v4 offset:8
  ds_read_b32 v9, v4 offset:12
  v_add_f32 v0, v0, v1
  v_add_f32 v3, v0, v3
  v_mov_b32 v4, 0
  buffer_store_dword v2, off, s[4:7], 0 glc slc
  buffer_store_dword v3, off, s[4:7], 0 offset:4 glc slc
  buffer_store_dword v4, off, s[4:7], 0 offset:8 glc slc
  buffer_store_dword v5, off, s[4:7], 0 offset:12 glc slc
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v6, off, s[4:7], 0 offset:16 glc slc
  buffer_store_dword v7, off, s[4:7], 0 offset:20 glc slc
  buffer_store_dword v8, off, s[4:7], 0 offset:24 glc slc
  buffer_store_dword v9, off, s[4:7], 0 offset:28 glc slc
  s_endpgm
