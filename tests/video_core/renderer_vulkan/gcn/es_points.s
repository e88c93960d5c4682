// A vertex shader run as the export stage, before a geometry shader on points: vertex v0's
// position and colour, eight dwords at byte 32 * v0 of the buffer in s[0:3], go to the ES-GS ring
// through s[4:7] one dword at a time, as the guest compiler writes them: the position in dwords 0
// to 3, the colour (parameter 0) in dwords 4 to 7.
  v_lshlrev_b32 v1, 5, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  buffer_load_dword v3, v1, s[0:3], 0 offen offset:4
  buffer_load_dword v4, v1, s[0:3], 0 offen offset:8
  buffer_load_dword v5, v1, s[0:3], 0 offen offset:12
  buffer_load_dword v6, v1, s[0:3], 0 offen offset:16
  buffer_load_dword v7, v1, s[0:3], 0 offen offset:20
  buffer_load_dword v8, v1, s[0:3], 0 offen offset:24
  buffer_load_dword v9, v1, s[0:3], 0 offen offset:28
  s_waitcnt vmcnt(0)
  buffer_store_dword v2, off, s[4:7], 0 glc slc
  buffer_store_dword v3, off, s[4:7], 0 offset:4 glc slc
  buffer_store_dword v4, off, s[4:7], 0 offset:8 glc slc
  buffer_store_dword v5, off, s[4:7], 0 offset:12 glc slc
  buffer_store_dword v6, off, s[4:7], 0 offset:16 glc slc
  buffer_store_dword v7, off, s[4:7], 0 offset:20 glc slc
  buffer_store_dword v8, off, s[4:7], 0 offset:24 glc slc
  buffer_store_dword v9, off, s[4:7], 0 offset:28 glc slc
  s_endpgm
