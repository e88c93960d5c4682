// A compute shader whose buffer descriptor lies past the scalar registers.
buffer_load_dword v1, v0, ttmp[0:3], 0 offen
s_endpgm
