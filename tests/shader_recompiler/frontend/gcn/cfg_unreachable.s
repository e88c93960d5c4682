; Blocks nothing reaches after the program ends.
  s_cmp_eq_u32 s0, 0          ; 0
  s_cbranch_scc1 tail         ; 4
  s_endpgm                    ; 8
  v_mov_b32 v0, 0             ; 12: no predecessor
  s_branch only_from_dead     ; 16
self:
  s_nop 0                     ; 20: reached only from itself
  s_cbranch_scc0 self         ; 24
  s_endpgm                    ; 28: reached only from the self loop
only_from_dead:
  v_mov_b32 v1, 0             ; 32: reached only from the block at 12
  s_endpgm                    ; 36
tail:
  s_endpgm                    ; 40
