; A vertex shader that fetches its position and colour itself and exports them.
define amdgpu_vs void @main(<4 x i32> inreg %vb, i32 %vid) {
entry:
  %pos = call <4 x float> @llvm.amdgcn.struct.buffer.load.format.v4f32(<4 x i32> %vb, i32 %vid, i32 0, i32 0, i32 0)
  %col = call <2 x float> @llvm.amdgcn.struct.buffer.load.format.v2f32(<4 x i32> %vb, i32 %vid, i32 16, i32 0, i32 0)
  %x = extractelement <4 x float> %pos, i32 0
  %y = extractelement <4 x float> %pos, i32 1
  %z = extractelement <4 x float> %pos, i32 2
  %w = extractelement <4 x float> %pos, i32 3
  %r = extractelement <2 x float> %col, i32 0
  %g = extractelement <2 x float> %col, i32 1
  call void @llvm.amdgcn.exp.f32(i32 12, i32 15, float %x, float %y, float %z, float %w, i1 true, i1 false)
  call void @llvm.amdgcn.exp.f32(i32 32, i32 3, float %r, float %g, float undef, float undef, i1 false, i1 false)
  ret void
}
declare <4 x float> @llvm.amdgcn.struct.buffer.load.format.v4f32(<4 x i32>, i32, i32, i32, i32)
declare <2 x float> @llvm.amdgcn.struct.buffer.load.format.v2f32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
