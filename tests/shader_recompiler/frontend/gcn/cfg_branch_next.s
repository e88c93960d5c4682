; A branch to the very next instruction: the two blocks follow each other.
  v_mov_b32 v0, 0             ; 0
  s_branch 0                  ; 4
  v_mov_b32 v1, 0             ; 8
  s_endpgm                    ; 12
