// A vertex shader whose fetch shader (address in s[4:5]) loads the position into v[4:7]; it
// exports the position and, as parameter 0, the position again.
  s_swappc_b64 s[0:1], s[4:5]
  exp pos0 v4, v5, v6, v7 done
  exp param0 v4, v5, v6, v7
  s_endpgm
