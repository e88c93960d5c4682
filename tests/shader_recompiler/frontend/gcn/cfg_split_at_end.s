; A narrowed scope whose vector work ends its block.
  s_cmp_eq_u32 s0, 0          ; 0
  s_cbranch_scc1 join         ; 4
  s_and_saveexec_b64 s[0:1], vcc ; 8
  v_mov_b32 v0, 1.0           ; 12
join:
  s_mov_b64 exec, s[0:1]      ; 16
  s_endpgm                    ; 20
