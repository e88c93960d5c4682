// A compute shader with a word no encoding claims, which the translator refuses.
  s_mov_b32 s0, 1
  .long 0xFC000000
  s_endpgm
