  s_mov_b32 vcc_hi, 0x12345
  buffer_load_dword v64, v0, s[8:11], 0 offen
  s_endpgm
