; A pixel shader that interpolates parameter 0 and writes its first two components as red and
; green to target 0, and green and red to target 1.
define amdgpu_ps void @main(i32 inreg %prim_mask, <2 x float> %ij) {
entry:
  %i = extractelement <2 x float> %ij, i32 0
  %j = extractelement <2 x float> %ij, i32 1
  %p1x = call float @llvm.amdgcn.interp.p1(float %i, i32 0, i32 0, i32 %prim_mask)
  %x = call float @llvm.amdgcn.interp.p2(float %p1x, float %j, i32 0, i32 0, i32 %prim_mask)
  %p1y = call float @llvm.amdgcn.interp.p1(float %i, i32 1, i32 0, i32 %prim_mask)
  %y = call float @llvm.amdgcn.interp.p2(float %p1y, float %j, i32 1, i32 0, i32 %prim_mask)
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %x, float %y, float 0.25, float 1.0, i1 false, i1 true)
  call void @llvm.amdgcn.exp.f32(i32 1, i32 15, float %y, float %x, float 0.75, float 1.0, i1 true, i1 true)
  ret void
}
declare float @llvm.amdgcn.interp.p1(float, i32, i32, i32)
declare float @llvm.amdgcn.interp.p2(float, float, i32, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
