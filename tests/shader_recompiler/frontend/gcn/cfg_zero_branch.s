; A conditional branch to the next instruction cuts nothing.
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc0 0
  v_mov_b32 v0, 0
  s_endpgm
