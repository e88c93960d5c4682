// A descriptor read from trap registers no load filled.
  buffer_load_format_x v4, v0, ttmp[8:11], 0 idxen
  s_setpc_b64 s[0:1]
