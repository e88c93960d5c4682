; A narrowed scope with only scalar work and a lane read is not split.
  s_and_saveexec_b64 s[0:1], vcc
  s_add_u32 s2, s3, s4
  v_readlane_b32 s5, v1, 0
  s_mov_b64 exec, s[0:1]
  s_endpgm
