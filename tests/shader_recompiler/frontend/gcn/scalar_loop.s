// A uniform counted loop with a barrier: scalar and program-flow instructions only.
  s_mov_b32 vcc_hi, 0x12345
  s_buffer_load_dword s4, s[0:3], 0x4
  s_mov_b32 s5, 0
  s_waitcnt lgkmcnt(0)
loop:
  s_barrier
  s_add_u32 s5, s5, 1
  s_cmp_lt_u32 s5, s4
  s_cbranch_scc1 loop
  s_endpgm
