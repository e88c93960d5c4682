; A vertex shader whose output depends on a constant block: the four floats at the start of the
; buffer of the V# in s[0:3] (one scalar buffer load) become parameter 0, and the triangle is made
; from the vertex index as a full-screen one (vertices 0, 1 and 2 at (-1,-1), (3,-1) and (-1,3)).
define amdgpu_vs void @main(<4 x i32> inreg %constants, i32 %vertex_id) {
entry:
  %words = call <4 x i32> @llvm.amdgcn.s.buffer.load.v4i32(<4 x i32> %constants, i32 0, i32 0)
  %values = bitcast <4 x i32> %words to <4 x float>
  %c0 = extractelement <4 x float> %values, i32 0
  %c1 = extractelement <4 x float> %values, i32 1
  %c2 = extractelement <4 x float> %values, i32 2
  %c3 = extractelement <4 x float> %values, i32 3
  %xi = and i32 %vertex_id, 1
  %yi = lshr i32 %vertex_id, 1
  %xf = uitofp i32 %xi to float
  %yf = uitofp i32 %yi to float
  %x = call float @llvm.fma.f32(float %xf, float 4.0, float -1.0)
  %y = call float @llvm.fma.f32(float %yf, float 4.0, float -1.0)
  call void @llvm.amdgcn.exp.f32(i32 12, i32 15, float %x, float %y, float 0.0, float 1.0, i1 true, i1 false)
  call void @llvm.amdgcn.exp.f32(i32 32, i32 15, float %c0, float %c1, float %c2, float %c3, i1 false, i1 false)
  ret void
}
declare <4 x i32> @llvm.amdgcn.s.buffer.load.v4i32(<4 x i32>, i32, i32)
declare float @llvm.fma.f32(float, float, float)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
