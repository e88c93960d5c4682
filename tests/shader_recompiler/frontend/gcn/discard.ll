; An early exit: lanes are discarded before the export.
define amdgpu_ps void @main(float %x, float %y) {
entry:
  %c = fcmp olt float %x, 0.0
  call void @llvm.amdgcn.kill(i1 %c)
  %m = fmul float %x, %y
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %m, float %m, float %m, float %m, i1 true, i1 true)
  ret void
}
declare void @llvm.amdgcn.kill(i1)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
