  s_nop 0
  s_setpc_b64 s[0:1]
