// A fetch shader with one attribute for each index a vertex shader starts with, all four-component
// from the table whose address the vertex shader keeps in s[2:3]: a position by vertex index (v0),
// then data by the instance index over step rate 0 (v1), over step rate 1 (v2) and by the plain
// instance index (v3).
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  s_load_dwordx4 s[16:19], s[2:3], 0x8
  s_load_dwordx4 s[20:23], s[2:3], 0xc
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  buffer_load_format_xyzw v[8:11], v1, s[12:15], 0 idxen
  buffer_load_format_xyzw v[12:15], v2, s[16:19], 0 idxen
  buffer_load_format_xyzw v[16:19], v3, s[20:23], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
