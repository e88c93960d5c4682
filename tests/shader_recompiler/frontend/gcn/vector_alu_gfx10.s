; Vector-ALU instructions of later generations that the decoder reads in the encodings of
; gfx1010 (VOP2 and VOP3P), run one at a time by the vector-ALU tests.
v_pk_add_u16 v0, v2, v4
v_pk_add_u16 v0, v2, v4 clamp
v_pk_sub_u16 v0, v2, v4
v_pk_mul_lo_u16 v0, v2, v4
v_pk_mad_u16 v0, v2, v4, v6
v_pk_max_u16 v0, v2, v4
v_pk_min_u16 v0, v2, v4
v_pk_add_i16 v0, v2, v4
v_pk_sub_i16 v0, v2, v4
v_pk_sub_i16 v0, v2, v4 clamp
v_pk_lshlrev_b16 v0, v2, v4
v_pk_lshrrev_b16 v0, v2, v4
v_pk_add_f16 v0, v2, v4
v_pk_mul_f16 v0, v2, v4
v_pk_mul_f16 v0, v2, v4 op_sel:[1,1] op_sel_hi:[1,1]
v_pk_fma_f16 v0, v2, v4, v6
v_pk_fma_f16 v0, v2, v4, v6 neg_lo:[1,0,0] neg_hi:[0,1,0]
v_pk_min_f16 v0, v2, v4
v_pk_max_f16 v0, v2, v4
v_pk_add_f16 v0, v2, v4 clamp
v_fma_mix_f32 v0, v2, v4, v6
v_fma_mix_f32 v0, v2, v4, v6 op_sel_hi:[1,1,1]
v_fma_mix_f32 v0, v2, v4, v6 op_sel:[1,0,1] op_sel_hi:[1,1,1]
v_fma_mix_f32 v0, -v2, |v4|, v6 op_sel_hi:[1,0,1]
v_fma_mixlo_f16 v0, v2, v4, v6
v_fma_mixhi_f16 v0, v2, v4, v6 op_sel_hi:[1,1,1]
v_add_f16_e32 v0, v2, v4
v_sub_f16_e32 v0, v2, v4
v_mul_f16_e32 v0, v2, v4
v_max_f16_e32 v0, v2, v4
v_min_f16_e32 v0, v2, v4
