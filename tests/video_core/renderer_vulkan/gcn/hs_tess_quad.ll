; An ordinary hull shader of quad patches: one thread per output control point. Each thread
; copies the position of its input control point into the first slot of its output control point
; (whose stride leaves a second slot unused), and stores the six tessellation factors of a quad,
; all the one in its user data, and the colour (1, 0.25, 0, 1) as the patch constants.
define amdgpu_hs void @main(<4 x i32> inreg %tess, <4 x i32> inreg %factors, float inreg %factor, i32 inreg %factor_base, i32 %patch_id, i32 %info) {
entry:
  %ls_stride = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 0, i32 0)
  %cp_stride = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 4, i32 0)
  %out_base = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 12, i32 0)
  %pc_base = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 20, i32 0)
  %shifted = lshr i32 %info, 8
  %cp = and i32 %shifted, 31
  %in = mul i32 %cp, %ls_stride
  %out_off = mul i32 %cp, %cp_stride
  %out = add i32 %out_base, %out_off
  %i0 = inttoptr i32 %in to float addrspace(3)*
  %x = load volatile float, float addrspace(3)* %i0, align 4
  %j1 = add i32 %in, 4
  %i1 = inttoptr i32 %j1 to float addrspace(3)*
  %y = load volatile float, float addrspace(3)* %i1, align 4
  %j2 = add i32 %in, 8
  %i2 = inttoptr i32 %j2 to float addrspace(3)*
  %z = load volatile float, float addrspace(3)* %i2, align 4
  %j3 = add i32 %in, 12
  %i3 = inttoptr i32 %j3 to float addrspace(3)*
  %w = load volatile float, float addrspace(3)* %i3, align 4
  %o0 = inttoptr i32 %out to float addrspace(3)*
  store volatile float %x, float addrspace(3)* %o0, align 4
  %k1 = add i32 %out, 4
  %o1 = inttoptr i32 %k1 to float addrspace(3)*
  store volatile float %y, float addrspace(3)* %o1, align 4
  %k2 = add i32 %out, 8
  %o2 = inttoptr i32 %k2 to float addrspace(3)*
  store volatile float %z, float addrspace(3)* %o2, align 4
  %k3 = add i32 %out, 12
  %o3 = inttoptr i32 %k3 to float addrspace(3)*
  store volatile float %w, float addrspace(3)* %o3, align 4
  call void @llvm.amdgcn.raw.buffer.store.f32(float %factor, <4 x i32> %factors, i32 0, i32 %factor_base, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %factor, <4 x i32> %factors, i32 4, i32 %factor_base, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %factor, <4 x i32> %factors, i32 8, i32 %factor_base, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %factor, <4 x i32> %factors, i32 12, i32 %factor_base, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %factor, <4 x i32> %factors, i32 16, i32 %factor_base, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %factor, <4 x i32> %factors, i32 20, i32 %factor_base, i32 0)
  %a0 = inttoptr i32 %pc_base to float addrspace(3)*
  %b1 = add i32 %pc_base, 4
  %a1 = inttoptr i32 %b1 to float addrspace(3)*
  %b2 = add i32 %pc_base, 8
  %a2 = inttoptr i32 %b2 to float addrspace(3)*
  %b3 = add i32 %pc_base, 12
  %a3 = inttoptr i32 %b3 to float addrspace(3)*
  store volatile float 1.0, float addrspace(3)* %a0, align 4
  store volatile float 0.25, float addrspace(3)* %a1, align 4
  store volatile float 0.0, float addrspace(3)* %a2, align 4
  store volatile float 1.0, float addrspace(3)* %a3, align 4
  ret void
}
declare i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32>, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f32(float, <4 x i32>, i32, i32, i32)
