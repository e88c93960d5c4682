// A fetch shader with three attributes: a position and, 8 bytes further in the same vertex, a
// colour with its own format (both from the descriptor at dword 0 of the table in s[2:3]), then
// per-instance data indexed by the instance id from the descriptor at dword 4.
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xy v[4:5], v0, s[8:11], 0 idxen
  tbuffer_load_format_xyzw v[6:9], v0, s[8:11], dfmt:10, nfmt:0, 0 idxen offset:8
  buffer_load_format_xyzw v[10:13], v3, s[12:15], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
