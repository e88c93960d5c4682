; A branch past the end of the code.
  s_branch 5
  s_endpgm
