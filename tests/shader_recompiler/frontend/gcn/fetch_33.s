// 33 attributes: one more than the parameter attributes.
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_waitcnt lgkmcnt(0)
  .rept 33
  buffer_load_format_x v4, v0, s[8:11], 0 idxen
  .endr
  s_setpc_b64 s[0:1]
