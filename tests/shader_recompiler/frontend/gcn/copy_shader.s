// A geometry copy shader: ring loads at known offsets, exported as a position and two parameters.
  s_mov_b32 vcc_hi, 0x12345
  s_movk_i32 s2, 0x8000
  s_addk_i32 s2, 0x10
  s_mov_b32 s3, 0x100
  s_mov_b32 s4, 64
  s_mov_b32 s5, s4
  s_lshl_b32 s6, 4, 6
  s_bfm_b32 s7, 2, 8
  buffer_load_dword v4, v0, s[8:11], 0 offen
  buffer_load_dword v5, v0, s[8:11], s3 offen offset:4
  buffer_load_dword v6, v0, s[8:11], s5 offen offset:8
  buffer_load_dword v7, v0, s[8:11], s6 offen
  buffer_load_dword v8, v0, s[8:11], s7 offen
  buffer_load_dword v9, v0, s[8:11], s2 offen
  s_waitcnt vmcnt(0)
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, off, v9, v4
  exp param2 v5, v5, v5, v5
  s_endpgm
