  s_mov_b32 vcc_hi, 0x12345
  s_lshl_b32 s6, s1, 6
  s_endpgm
