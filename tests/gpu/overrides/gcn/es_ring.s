// A vertex shader running before a geometry shader: its position and one parameter go to the
// ES-GS ring one dword at a time, as the guest compiler writes them.
  v_cvt_f32_u32 v1, v0
  v_mov_b32 v2, 1.0
  v_mov_b32 v3, 0.5
  buffer_store_dword v1, off, s[0:3], 0 glc slc
  buffer_store_dword v1, off, s[0:3], 0 offset:4 glc slc
  buffer_store_dword v3, off, s[0:3], 0 offset:8 glc slc
  buffer_store_dword v2, off, s[0:3], 0 offset:12 glc slc
  buffer_store_dword v3, off, s[0:3], 0 offset:16 glc slc
  buffer_store_dword v1, off, s[0:3], 0 offset:20 glc slc
  buffer_store_dword v2, off, s[0:3], 0 offset:28 glc slc
  s_endpgm
