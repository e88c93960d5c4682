; The sample's vertex shader: one triangle covering the screen from the vertex index (vertices 0,
; 1 and 2 at (-1,-1), (3,-1) and (-1,3)); parameter 0 carries the position mapped to [0, 1] as red
; and green and the frame's phase, user data 0, as blue.
define amdgpu_vs void @main(float inreg %phase, i32 %vertex_id) {
entry:
  %xi = and i32 %vertex_id, 1
  %yi = lshr i32 %vertex_id, 1
  %xf = uitofp i32 %xi to float
  %yf = uitofp i32 %yi to float
  %x = call float @llvm.fma.f32(float %xf, float 4.0, float -1.0)
  %y = call float @llvm.fma.f32(float %yf, float 4.0, float -1.0)
  %u = call float @llvm.fma.f32(float %x, float 0.5, float 0.5)
  %v = call float @llvm.fma.f32(float %y, float 0.5, float 0.5)
  call void @llvm.amdgcn.exp.f32(i32 12, i32 15, float %x, float %y, float 0.0, float 1.0, i1 true, i1 false)
  call void @llvm.amdgcn.exp.f32(i32 32, i32 15, float %u, float %v, float %phase, float 1.0, i1 false, i1 false)
  ret void
}
declare float @llvm.fma.f32(float, float, float)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
