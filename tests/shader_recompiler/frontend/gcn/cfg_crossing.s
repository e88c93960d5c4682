; A branch into code that another branch skips: the two conditions become two ifs in a row.
  s_cmp_eq_u32 s0, 0          ; 0
  s_cbranch_scc1 second       ; 4
  v_mov_b32 v0, 0             ; 8
  s_cmp_eq_u32 s1, 0          ; 12
  s_cbranch_scc1 last         ; 16
second:
  v_mov_b32 v1, 0             ; 20
last:
  s_endpgm                    ; 24
