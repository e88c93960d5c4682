// Vector memory instructions translated one at a time by the translation tests.
buffer_load_dword v1, v[2:3], s[4:7], s8 idxen offen offset:16
buffer_load_dword v1, v2, s[4:7], 0 offen
buffer_load_dword v1, v2, s[4:7], 0 idxen
buffer_load_dwordx2 v[1:2], off, s[8:11], s0 offset:4095 glc slc
buffer_load_dwordx3 v[1:3], v0, s[4:7], 0 offen
tbuffer_load_format_xy v[1:2], v0, s[4:7], 0 format:[BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_FLOAT] idxen
buffer_load_format_xy v[1:2], v0, s[4:7], 0 idxen
buffer_store_format_x v1, v0, s[4:7], 0 idxen
buffer_store_dwordx2 v[1:2], v0, s[4:7], 0 offen
buffer_store_byte v1, v0, s[4:7], 0 offen
buffer_store_short v1, v0, s[4:7], 0 offen
buffer_load_sbyte v1, v0, s[4:7], 0 offen
buffer_load_ubyte v1, v0, s[4:7], 0 offen
buffer_load_sshort v1, v0, s[4:7], 0 offen
buffer_load_ushort v1, v0, s[4:7], 0 offen
buffer_atomic_add v1, v0, s[4:7], 0 offen
buffer_atomic_add v1, v[2:3], s[4:7], 0 idxen offen glc
buffer_atomic_add v1, off, s[4:7], 0 glc
buffer_atomic_cmpswap v[1:2], v0, s[4:7], 0 offen glc
buffer_atomic_fcmpswap v[1:2], v0, s[4:7], 0 offen glc
buffer_atomic_fmax v1, v0, s[4:7], 0 offen glc
buffer_atomic_inc v1, v0, s[4:7], 0 offen glc
buffer_atomic_smin v1, v0, s[4:7], 0 offen glc
buffer_atomic_umax v1, v0, s[4:7], 0 offen glc
buffer_atomic_smax_x2 v[1:2], v0, s[4:7], 0 offen glc
buffer_atomic_sub v1, v0, s[4:7], 0 offen
buffer_atomic_swap v1, v0, s[100:103], 0 offen
image_load v[0:1], v[2:5], s[8:15] dmask:0xa unorm
image_load_mip v[0:3], v[4:7], s[8:15] dmask:0xf unorm da
image_load v[0:3], v[4:7], s[8:15] dmask:0xf unorm r128
image_store v[0:1], v[4:7], s[8:15] dmask:0x5 unorm
image_sample v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf
image_sample_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_sample_b_o v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_d v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_cl v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_gather4 v[0:3], v[4:5], s[8:15], s[16:19] dmask:0x4
image_gather4_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x2
image_gather4_c_lz v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1
image_get_resinfo v[0:1], v4, s[8:15] dmask:0xa
image_get_resinfo v[0:2], v4, s[8:15] dmask:0x7
image_get_lod v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
image_atomic_add v0, v[4:7], s[8:15] dmask:0x1 unorm da
image_atomic_add v0, v[4:7], s[8:15] dmask:0x1 unorm glc da
image_atomic_swap v0, v[4:7], s[8:15] dmask:0x1 unorm glc da
image_atomic_cmpswap v[0:1], v[4:7], s[8:15] dmask:0x3 unorm glc
image_atomic_fmax v0, v[4:7], s[8:15] dmask:0x1 unorm glc
image_atomic_sub v0, v[4:7], s[8:15] dmask:0x1 unorm glc
buffer_load_dword v1, v0, ttmp[0:3], 0 offen
image_sample v[0:3], v[4:5], s[8:15], ttmp[0:3] dmask:0xf
