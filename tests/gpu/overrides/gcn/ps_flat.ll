; A flat-shaded fragment: the colour of the provoking vertex, and the red texels a gather
; fetches around the interpolated position as a second target.
define amdgpu_ps void @main(<8 x i32> inreg %tex, <4 x i32> inreg %samp, i32 inreg %prim, <2 x float> %bary) {
entry:
  %r = call float @llvm.amdgcn.interp.mov(i32 2, i32 0, i32 1, i32 %prim)
  %g = call float @llvm.amdgcn.interp.mov(i32 2, i32 1, i32 1, i32 %prim)
  %b = call float @llvm.amdgcn.interp.mov(i32 2, i32 2, i32 1, i32 %prim)
  %i = extractelement <2 x float> %bary, i32 0
  %j = extractelement <2 x float> %bary, i32 1
  call void @llvm.amdgcn.exp.f32(i32 0, i32 7, float %r, float %g, float %b, float undef, i1 false, i1 true)
  %t = call <4 x float> @llvm.amdgcn.image.gather4.2d.v4f32.f32(i32 1, float %i, float %j, <8 x i32> %tex, <4 x i32> %samp, i1 false, i32 0, i32 0)
  %t0 = extractelement <4 x float> %t, i32 0
  %t1 = extractelement <4 x float> %t, i32 1
  %t2 = extractelement <4 x float> %t, i32 2
  %t3 = extractelement <4 x float> %t, i32 3
  call void @llvm.amdgcn.exp.f32(i32 1, i32 15, float %t0, float %t1, float %t2, float %t3, i1 true, i1 true)
  ret void
}
declare float @llvm.amdgcn.interp.mov(i32, i32, i32, i32)
declare <4 x float> @llvm.amdgcn.image.gather4.2d.v4f32.f32(i32, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
