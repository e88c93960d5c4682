; A domain shader: mixes the positions of its patch's three output control points by the
; tessellation coordinate and passes one patch constant on. Both come from LDS at addresses made
; from the tessellation constants (control-point stride, output base, patch-constant base).
define amdgpu_vs void @main(<4 x i32> inreg %tess, float %u, float %v, i32 %rel_patch, i32 %patch_id) {
entry:
  %stride = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 4, i32 0)
  %out_base = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 12, i32 0)
  %pc_base = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 20, i32 0)
  %uv = fadd float %u, %v
  %w = fsub float 1.0, %uv
  %cp0_off = mul i32 %stride, 0
  %cp0 = add i32 %out_base, %cp0_off
  %a00 = add i32 %cp0, 0
  %p00 = inttoptr i32 %a00 to float addrspace(3)*
  %l00 = load volatile float, float addrspace(3)* %p00, align 4
  %m00 = fmul float %l00, %u
  %a01 = add i32 %cp0, 4
  %p01 = inttoptr i32 %a01 to float addrspace(3)*
  %l01 = load volatile float, float addrspace(3)* %p01, align 4
  %m01 = fmul float %l01, %u
  %a02 = add i32 %cp0, 8
  %p02 = inttoptr i32 %a02 to float addrspace(3)*
  %l02 = load volatile float, float addrspace(3)* %p02, align 4
  %m02 = fmul float %l02, %u
  %a03 = add i32 %cp0, 12
  %p03 = inttoptr i32 %a03 to float addrspace(3)*
  %l03 = load volatile float, float addrspace(3)* %p03, align 4
  %m03 = fmul float %l03, %u
  %cp1_off = mul i32 %stride, 1
  %cp1 = add i32 %out_base, %cp1_off
  %a10 = add i32 %cp1, 0
  %p10 = inttoptr i32 %a10 to float addrspace(3)*
  %l10 = load volatile float, float addrspace(3)* %p10, align 4
  %m10 = fmul float %l10, %v
  %a11 = add i32 %cp1, 4
  %p11 = inttoptr i32 %a11 to float addrspace(3)*
  %l11 = load volatile float, float addrspace(3)* %p11, align 4
  %m11 = fmul float %l11, %v
  %a12 = add i32 %cp1, 8
  %p12 = inttoptr i32 %a12 to float addrspace(3)*
  %l12 = load volatile float, float addrspace(3)* %p12, align 4
  %m12 = fmul float %l12, %v
  %a13 = add i32 %cp1, 12
  %p13 = inttoptr i32 %a13 to float addrspace(3)*
  %l13 = load volatile float, float addrspace(3)* %p13, align 4
  %m13 = fmul float %l13, %v
  %cp2_off = mul i32 %stride, 2
  %cp2 = add i32 %out_base, %cp2_off
  %a20 = add i32 %cp2, 0
  %p20 = inttoptr i32 %a20 to float addrspace(3)*
  %l20 = load volatile float, float addrspace(3)* %p20, align 4
  %m20 = fmul float %l20, %w
  %a21 = add i32 %cp2, 4
  %p21 = inttoptr i32 %a21 to float addrspace(3)*
  %l21 = load volatile float, float addrspace(3)* %p21, align 4
  %m21 = fmul float %l21, %w
  %a22 = add i32 %cp2, 8
  %p22 = inttoptr i32 %a22 to float addrspace(3)*
  %l22 = load volatile float, float addrspace(3)* %p22, align 4
  %m22 = fmul float %l22, %w
  %a23 = add i32 %cp2, 12
  %p23 = inttoptr i32 %a23 to float addrspace(3)*
  %l23 = load volatile float, float addrspace(3)* %p23, align 4
  %m23 = fmul float %l23, %w
  %s0a = fadd float %m00, %m10
  %s0 = fadd float %s0a, %m20
  %s1a = fadd float %m01, %m11
  %s1 = fadd float %s1a, %m21
  %s2a = fadd float %m02, %m12
  %s2 = fadd float %s2a, %m22
  %s3a = fadd float %m03, %m13
  %s3 = fadd float %s3a, %m23
  ; Byte 20 of control point 2: attribute slot 1, component 1.
  %a_extra = add i32 %cp2, 20
  %p_extra = inttoptr i32 %a_extra to float addrspace(3)*
  %extra = load volatile float, float addrspace(3)* %p_extra, align 4
  ; The third dword of the patch constants.
  %a_pc = add i32 %pc_base, 8
  %p_pc = inttoptr i32 %a_pc to float addrspace(3)*
  %pc = load volatile float, float addrspace(3)* %p_pc, align 4
  call void @llvm.amdgcn.exp.f32(i32 12, i32 15, float %s0, float %s1, float %s2, float %s3, i1 true, i1 false)
  call void @llvm.amdgcn.exp.f32(i32 32, i32 3, float %pc, float %extra, float undef, float undef, i1 false, i1 false)
  ret void
}
declare i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32>, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
