; A block that ends with a compare narrowing EXEC and falls into a label.
  s_cmp_eq_u32 s0, 0          ; 0
  s_cbranch_scc1 join         ; 4
  v_cmpx_lt_f32 vcc, 0, v0    ; 8
join:
  v_mov_b32 v1, 0             ; 12
  s_endpgm                    ; 16
