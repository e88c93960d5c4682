// A pixel shader naming a barycentric register past the 16 input registers.
s_mov_b32 m0, s0
v_interp_p2_f32 v2, v16, attr0.x
exp mrt0 v2, v2, v2, v2 done vm
s_endpgm
