// A copy shader that exports only a position, from ring offsets 0 and 256.
  s_mov_b32 vcc_hi, 0x12345
  s_mov_b32 s3, 0x100
  buffer_load_dword v4, v0, s[8:11], 0 offen
  buffer_load_dword v5, v0, s[8:11], s3 offen
  buffer_load_dword v6, v0, s[8:11], 0 offen offset:512
  s_waitcnt vmcnt(0)
  exp pos0 v4, v5, off, off done
  s_endpgm
