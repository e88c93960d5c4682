; A vertex shader for point lists: a position on a diagonal from the vertex index, and the point
; size in the first slot of the misc export.
define amdgpu_vs void @main(i32 %vertex_id) {
entry:
  %f = uitofp i32 %vertex_id to float
  %x = call float @llvm.fma.f32(float %f, float 0.25, float -0.5)
  call void @llvm.amdgcn.exp.f32(i32 12, i32 15, float %x, float %x, float 0.0, float 1.0, i1 false, i1 false)
  call void @llvm.amdgcn.exp.f32(i32 13, i32 1, float 2.0, float 0.0, float 0.0, float 0.0, i1 true, i1 false)
  call void @llvm.amdgcn.exp.f32(i32 32, i32 15, float %f, float %x, float 0.5, float 1.0, i1 false, i1 false)
  ret void
}
declare float @llvm.fma.f32(float, float, float)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
