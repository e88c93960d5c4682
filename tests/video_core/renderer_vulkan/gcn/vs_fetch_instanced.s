// A vertex shader whose fetch shader (address in s[4:5]) loads a position into v[4:5], a colour
// into v[6:9] and per-instance data into v[10:13]. It moves the position by the instance's first
// two components and exports the colour as parameter 0 with the instance's third as blue.
  s_swappc_b64 s[0:1], s[4:5]
  v_add_f32 v4, v4, v10
  v_add_f32 v5, v5, v11
  v_mov_b32 v14, 0
  v_mov_b32 v15, 1.0
  exp pos0 v4, v5, v14, v15 done
  exp param0 v6, v7, v12, v9
  s_endpgm
