// A fetch shader: one three-component attribute from the descriptor at dword 4 of the table
// whose address the vertex shader keeps in s[2:3].
  s_load_dwordx4 s[8:11], s[2:3], 0x4
  buffer_load_format_xyz v[4:6], v0, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
