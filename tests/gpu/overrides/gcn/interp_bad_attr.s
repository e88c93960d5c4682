// A pixel shader interpolating a parameter past the 32 a fragment shader has.
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr32.x
v_interp_p2_f32 v2, v1, attr32.x
exp mrt0 v2, v2, v2, v2 done vm
s_endpgm
