; A counted loop whose body branches back to its own start.
  s_mov_b32 s0, 4             ; 0
loop:
  v_add_f32 v0, 1.0, v0       ; 4
  s_sub_u32 s0, s0, 1         ; 8
  s_cmp_lg_u32 s0, 0          ; 12
  s_cbranch_scc1 loop         ; 16
  s_endpgm                    ; 20
