  ds_read_b32 v1, v0
  s_setpc_b64 s[0:1]
