; A pass-through hull shader of triangle patches: one thread per patch, whose control points go
; on unchanged. It stores the four tessellation factors of a triangle, all the one in its user
; data, and the colour (1, 0.25, 0, 1) as the patch constants, at the output base of the
; tessellation constants.
define amdgpu_hs void @main(<4 x i32> inreg %tess, <4 x i32> inreg %factors, float inreg %factor, i32 inreg %factor_base, i32 %patch_id, i32 %info) {
entry:
  %out_base = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %tess, i32 12, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %factor, <4 x i32> %factors, i32 0, i32 %factor_base, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %factor, <4 x i32> %factors, i32 4, i32 %factor_base, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %factor, <4 x i32> %factors, i32 8, i32 %factor_base, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %factor, <4 x i32> %factors, i32 12, i32 %factor_base, i32 0)
  %a0 = inttoptr i32 %out_base to float addrspace(3)*
  %b1 = add i32 %out_base, 4
  %a1 = inttoptr i32 %b1 to float addrspace(3)*
  %b2 = add i32 %out_base, 8
  %a2 = inttoptr i32 %b2 to float addrspace(3)*
  %b3 = add i32 %out_base, 12
  %a3 = inttoptr i32 %b3 to float addrspace(3)*
  store volatile float 1.0, float addrspace(3)* %a0, align 4
  store volatile float 0.25, float addrspace(3)* %a1, align 4
  store volatile float 0.0, float addrspace(3)* %a2, align 4
  store volatile float 1.0, float addrspace(3)* %a3, align 4
  ret void
}
declare i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32>, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f32(float, <4 x i32>, i32, i32, i32)
