  v_mul_f32 v0, s5, v0
  s_setpc_b64 s[0:1]
