; Straight-line code: one block that exits.
  s_mov_b32 s0, 1
  v_mov_b32 v0, s0
  exp mrt0 v0, v0, v0, v0 done vm
  s_endpgm
