; Vector work skipped when no lane is left.
  v_cmp_gt_f32 vcc, 0, v0        ; 0
  s_and_saveexec_b64 s[0:1], vcc ; 4
  s_cbranch_execz skip           ; 8
  v_mov_b32 v1, 1.0              ; 12
  v_mov_b32 v2, 2.0              ; 16
skip:
  s_mov_b64 exec, s[0:1]         ; 20
  s_endpgm                       ; 24
