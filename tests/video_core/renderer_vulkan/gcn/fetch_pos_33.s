// A fetch shader of 33 attributes, one more than a vertex input holds, each from the descriptor
// at dword 0 of the table whose address the vertex shader keeps in s[2:3].
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_waitcnt lgkmcnt(0)
  .rept 33
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  .endr
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
