// V_ADD_I32 of an index offset into a register that holds no index.
  v_add_i32 v1, vcc, s5, v1
  s_setpc_b64 s[0:1]
