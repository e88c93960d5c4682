; A vertex shader that scales its vertex index into a position and exports a colour.
define amdgpu_vs void @main(float inreg %scale, i32 %vertex_id) {
entry:
  %f = uitofp i32 %vertex_id to float
  %x = fmul float %f, %scale
  call void @llvm.amdgcn.exp.f32(i32 12, i32 15, float %x, float %x, float 0.0, float 1.0, i1 true, i1 false)
  call void @llvm.amdgcn.exp.f32(i32 32, i32 15, float %f, float 0.5, float 0.25, float 1.0, i1 false, i1 false)
  ret void
}
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
