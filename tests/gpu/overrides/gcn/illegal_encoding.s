// A word no encoding claims, after a valid first instruction. The assembler cannot write an
// illegal instruction, so the word is given as data.
  s_mov_b32 vcc_hi, 0x12345
  .long 0xFC000000
  s_endpgm
