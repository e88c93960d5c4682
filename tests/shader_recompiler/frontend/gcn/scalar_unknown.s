// Two scalar opcodes the translator has no handler for, in different blocks.
  s_orn2_b32 s0, s1, s2
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc1 skip
  s_nor_b32 s0, s1, s2
skip:
  s_endpgm
