; A compare that narrows EXEC, vector work, and EXEC restored.
  v_cmpx_gt_f32 vcc, 0, v0    ; 0
  v_mov_b32 v1, 1.0           ; 4
  s_mov_b64 exec, s[0:1]      ; 8
  s_endpgm                    ; 12
