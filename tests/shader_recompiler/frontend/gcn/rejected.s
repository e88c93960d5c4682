; Instructions the assembler produces but whose format is incomplete, so decoding must refuse them.
s_cbranch_g_fork s[4:5], s[6:7]
s_cbranch_i_fork s[4:5], 3
s_cbranch_join s4
s_setkill 1
s_dcache_inv
v_cvt_f32_ubyte0_e64 v5, v6
v_trunc_f64_e64 v[4:5], v[6:7]
v_nop_e64
v_clrexcp
image_sample_cd_cl v[4:7], v[8:15], s[16:23], s[24:27] dmask:0xf
ds_nop
buffer_wbinvl1
