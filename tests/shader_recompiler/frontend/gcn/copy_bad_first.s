  s_mov_b32 s0, 0x2a
  s_endpgm
