// The copy shader of gs_points: eight components of four vertices, component-major, exported as
// the position and one parameter.
  s_mov_b32 vcc_hi, 0x12346
  buffer_load_dword v4, v0, s[8:11], 0 offen offset:0
  buffer_load_dword v5, v0, s[8:11], 0 offen offset:256
  buffer_load_dword v6, v0, s[8:11], 0 offen offset:512
  buffer_load_dword v7, v0, s[8:11], 0 offen offset:768
  buffer_load_dword v8, v0, s[8:11], 0 offen offset:1024
  buffer_load_dword v9, v0, s[8:11], 0 offen offset:1280
  buffer_load_dword v10, v0, s[8:11], 0 offen offset:1536
  buffer_load_dword v11, v0, s[8:11], 0 offen offset:1792
  s_waitcnt vmcnt(0)
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, v10, v11
  s_endpgm
