; Forward conditional branch over one instruction.
  s_cmp_eq_u32 s0, 0          ; 0
  s_cbranch_scc1 skip         ; 4
  v_mov_b32 v0, 1.0           ; 8
skip:
  s_endpgm                    ; 12
