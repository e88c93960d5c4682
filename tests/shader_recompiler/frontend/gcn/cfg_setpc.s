; A computed jump over a run of instructions (far enough that the offset needs a literal).
  s_getpc_b64 s[0:1]          ; 0
  s_add_u32 s0, s0, 0x58      ; 4 (with literal)
  s_addc_u32 s1, s1, 0        ; 12
  s_setpc_b64 s[0:1]          ; 16
  v_mov_b32 v0, 0             ; 20
  .rept 17
  s_nop 0
  .endr
  s_endpgm                    ; 92
