// A vertex shader that calls its fetch shader through s[4:5].
  s_mov_b32 vcc_hi, 0x12345
  s_swappc_b64 s[0:1], s[4:5]
  s_endpgm
