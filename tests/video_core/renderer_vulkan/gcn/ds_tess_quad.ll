; A domain shader of quad patches: its position is the four output control points' x and y
; mixed bilinearly by the tessellation coordinate (u, v) as a + (b - a) * t, so that points on an
; edge of an axis-aligned quad stay exactly on it; its parameter 0 is the four patch constants.
; Both come from LDS at addresses made from the tessellation constants.
define amdgpu_vs void @main(<4 x i32> inreg %tess, float %u, float %v, i32 %rel_patch, i32 %patch_id) {
entry:
  %stride = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 4, i32 0)
  %out_base = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 12, i32 0)
  %pc_base = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 20, i32 0)
  %cpo0 = mul i32 %stride, 0
  %cp0 = add i32 %out_base, %cpo0
  %p_x0 = inttoptr i32 %cp0 to float addrspace(3)*
  %x0 = load volatile float, float addrspace(3)* %p_x0, align 4
  %ya0 = add i32 %cp0, 4
  %p_y0 = inttoptr i32 %ya0 to float addrspace(3)*
  %y0 = load volatile float, float addrspace(3)* %p_y0, align 4
  %cpo1 = mul i32 %stride, 1
  %cp1 = add i32 %out_base, %cpo1
  %p_x1 = inttoptr i32 %cp1 to float addrspace(3)*
  %x1 = load volatile float, float addrspace(3)* %p_x1, align 4
  %ya1 = add i32 %cp1, 4
  %p_y1 = inttoptr i32 %ya1 to float addrspace(3)*
  %y1 = load volatile float, float addrspace(3)* %p_y1, align 4
  %cpo2 = mul i32 %stride, 2
  %cp2 = add i32 %out_base, %cpo2
  %p_x2 = inttoptr i32 %cp2 to float addrspace(3)*
  %x2 = load volatile float, float addrspace(3)* %p_x2, align 4
  %ya2 = add i32 %cp2, 4
  %p_y2 = inttoptr i32 %ya2 to float addrspace(3)*
  %y2 = load volatile float, float addrspace(3)* %p_y2, align 4
  %cpo3 = mul i32 %stride, 3
  %cp3 = add i32 %out_base, %cpo3
  %p_x3 = inttoptr i32 %cp3 to float addrspace(3)*
  %x3 = load volatile float, float addrspace(3)* %p_x3, align 4
  %ya3 = add i32 %cp3, 4
  %p_y3 = inttoptr i32 %ya3 to float addrspace(3)*
  %y3 = load volatile float, float addrspace(3)* %p_y3, align 4
  %dx01 = fsub float %x1, %x0
  %mx01 = fmul float %dx01, %u
  %x01 = fadd float %x0, %mx01
  %dx23 = fsub float %x3, %x2
  %mx23 = fmul float %dx23, %u
  %x23 = fadd float %x2, %mx23
  %dx = fsub float %x23, %x01
  %mx = fmul float %dx, %v
  %x = fadd float %x01, %mx
  %dy01 = fsub float %y1, %y0
  %my01 = fmul float %dy01, %u
  %y01 = fadd float %y0, %my01
  %dy23 = fsub float %y3, %y2
  %my23 = fmul float %dy23, %u
  %y23 = fadd float %y2, %my23
  %dy = fsub float %y23, %y01
  %my = fmul float %dy, %v
  %y = fadd float %y01, %my
  %pc4 = add i32 %pc_base, 4
  %pc8 = add i32 %pc_base, 8
  %pc12 = add i32 %pc_base, 12
  %p_r = inttoptr i32 %pc_base to float addrspace(3)*
  %r = load volatile float, float addrspace(3)* %p_r, align 4
  %p_g = inttoptr i32 %pc4 to float addrspace(3)*
  %g = load volatile float, float addrspace(3)* %p_g, align 4
  %p_b = inttoptr i32 %pc8 to float addrspace(3)*
  %b = load volatile float, float addrspace(3)* %p_b, align 4
  %p_a = inttoptr i32 %pc12 to float addrspace(3)*
  %a = load volatile float, float addrspace(3)* %p_a, align 4
  call void @llvm.amdgcn.exp.f32(i32 12, i32 15, float %x, float %y, float 0.0, float 1.0, i1 true, i1 false)
  call void @llvm.amdgcn.exp.f32(i32 32, i32 15, float %r, float %g, float %b, float %a, i1 false, i1 false)
  ret void
}
declare i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32>, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
