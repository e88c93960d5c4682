// A descriptor loaded into trap registers, past the user SGPRs.
  s_load_dwordx4 ttmp[4:7], s[2:3], 0x0
  buffer_load_format_x v4, v0, ttmp[4:7], 0 idxen
  s_setpc_b64 s[0:1]
