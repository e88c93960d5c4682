// A vertex shader whose fetch shader (address in s[4:5]) loads a position into v[4:7] and data by
// step rate 0, step rate 1 and instance into v[8:11], v[12:15] and v[16:19]. It moves the position
// by the per-instance data's x and y and exports as parameter 0 red from the step-rate-0 data,
// green from the step-rate-1 data, blue the instance id times 32/255 and alpha 1.
  s_swappc_b64 s[0:1], s[4:5]
  v_add_f32 v4, v4, v16
  v_add_f32 v5, v5, v17
  v_cvt_f32_u32 v20, v3
  v_mul_f32 v20, 0x3e008081, v20
  v_mov_b32 v21, 1.0
  v_mov_b32 v22, 0
  exp pos0 v4, v5, v22, v21 done
  exp param0 v8, v12, v20, v21
  s_endpgm
