// Interpolation and export instructions translated one at a time by the translation tests.
v_interp_p1_f32 v2, v0, attr3.y
v_interp_p2_f32 v2, v1, attr3.y
v_interp_p2_f32 v2, v1, attr3.w
v_interp_p2_f32 v2, v15, attr0.x
v_interp_mov_f32 v2, p10, attr0.x
v_interp_mov_f32 v2, p20, attr0.x
v_interp_mov_f32 v2, p0, attr0.x
v_interp_p2_f32 v2, v1, attr32.x
v_interp_p2_f32 v2, v16, attr0.x
exp mrt0 v0, v1, v2, v3 done vm
exp mrt1 v4, v5, v6, v7
exp mrt2 v4, v5, v6, v7
exp mrt0 v0, v0, v1, v1 compr
exp mrt0 v0, off, v1, off compr
exp mrtz v0, off, off, off
exp pos0 v0, v1, v2, v3 done
exp pos1 v4, v5, off, off
exp pos2 v4, v5, v6, v7
exp param5 v0, v1, v2, off
exp param31 v0, off, off, off
exp null v0, off, off, off
exp param0 v0, v0, v1, v1 compr
