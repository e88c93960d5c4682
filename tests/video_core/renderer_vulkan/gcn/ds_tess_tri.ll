; A domain shader of triangle patches: its position is the three output control points' x and y
; weighted by the tessellation coordinate (u, v, 1 - u - v), its parameter 0 the four patch
; constants. Both come from LDS at addresses made from the tessellation constants.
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
  %uv = fadd float %u, %v
  %w = fsub float 1.0, %uv
  %xu = fmul float %x0, %u
  %xv = fmul float %x1, %v
  %xw = fmul float %x2, %w
  %xs = fadd float %xu, %xv
  %x = fadd float %xs, %xw
  %yu = fmul float %y0, %u
  %yv = fmul float %y1, %v
  %yw = fmul float %y2, %w
  %ys = fadd float %yu, %yv
  %y = fadd float %ys, %yw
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
