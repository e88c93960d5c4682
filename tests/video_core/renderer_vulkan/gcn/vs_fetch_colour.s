// A vertex shader whose fetch shader (address in s[4:5]) loads a position into v[4:5] and a colour
// into v[6:9]; it exports the position and, as parameter 0, the colour unchanged.
  s_swappc_b64 s[0:1], s[4:5]
  v_mov_b32 v10, 0
  v_mov_b32 v11, 1.0
  exp pos0 v4, v5, v10, v11 done
  exp param0 v6, v7, v8, v9
  s_endpgm
