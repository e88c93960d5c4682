; A computed jump whose offset is not a literal.
  s_getpc_b64 s[0:1]
  s_add_u32 s0, s0, 16
  s_addc_u32 s1, s1, 0
  s_setpc_b64 s[0:1]
  s_endpgm
