// A fetch shader with a typed load, an instance-indexed load, a load through a descriptor it never
// loaded, both index offsets and the ignored constant 1.0.
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[6:7], 0x8
  v_add_i32 v0, vcc, s5, v0
  v_add_i32 v3, vcc, s9, v3
  s_waitcnt lgkmcnt(0)
  tbuffer_load_format_xy v[4:5], v0, s[8:11], dfmt:10, nfmt:7, 0 idxen offset:20
  buffer_load_format_xyzw v[6:9], v3, s[12:15], 0 idxen
  buffer_load_format_x v10, v0, s[16:19], 0 idxen
  v_mov_b32 v11, 1.0
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
