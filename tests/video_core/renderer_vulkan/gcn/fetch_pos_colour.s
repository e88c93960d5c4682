// A fetch shader with two per-vertex attributes, each in the format of its own descriptor: a
// position from the descriptor at dword 0 and a colour from the one at dword 4 of the table whose
// address the vertex shader keeps in s[2:3].
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
  buffer_load_format_xyzw v[6:9], v0, s[12:15], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
