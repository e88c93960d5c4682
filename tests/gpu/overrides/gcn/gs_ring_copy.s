// The copy shader of gs_ring: eight components of three vertices, component-major, exported as
// the position and one parameter.
  s_mov_b32 vcc_hi, 0x12345
  buffer_load_dword v4, v0, s[8:11], 0 offen offset:0
  buffer_load_dword v5, v0, s[8:11], 0 offen offset:192
  buffer_load_dword v6, v0, s[8:11], 0 offen offset:384
  buffer_load_dword v7, v0, s[8:11], 0 offen offset:576
  buffer_load_dword v8, v0, s[8:11], 0 offen offset:768
  buffer_load_dword v9, v0, s[8:11], 0 offen offset:960
  buffer_load_dword v10, v0, s[8:11], 0 offen offset:1152
  buffer_load_dword v11, v0, s[8:11], 0 offen offset:1344
  s_waitcnt vmcnt(0)
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, v10, v11
  s_endpgm
