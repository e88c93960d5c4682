; Two narrowed scopes in a row: the second opens where EXEC is flipped to the other lanes.
  v_cmpx_gt_f32 vcc, 0, v0       ; 0
  v_mov_b32 v1, 1.0              ; 4
  s_andn2_b64 exec, s[0:1], exec ; 8
  v_mov_b32 v1, 2.0              ; 12
  s_mov_b64 exec, s[0:1]         ; 16
  s_endpgm                       ; 20
