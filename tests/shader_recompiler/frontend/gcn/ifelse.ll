; Divergent if/else in a pixel shader.
define amdgpu_ps void @main(float inreg %a, float %b) {
entry:
  %c = fcmp olt float %b, 0.5
  br i1 %c, label %then, label %else
then:
  %d = fmul float %b, %a
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %d, float %d, float %d, float %d, i1 true, i1 true)
  ret void
else:
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %b, float %b, float %b, float %b, i1 true, i1 true)
  ret void
}
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
