; Doubles one element of a buffer per invocation; the buffer's descriptor is the second entry of
; a table of descriptors that the user data points to.
define amdgpu_cs void @main(<4 x i32> addrspace(4)* inreg %table, i32 inreg %base, <3 x i32> %local_id) {
entry:
  %entry_ptr = getelementptr <4 x i32>, <4 x i32> addrspace(4)* %table, i64 1
  %buffer = load <4 x i32>, <4 x i32> addrspace(4)* %entry_ptr, align 16, !invariant.load !0
  %x = extractelement <3 x i32> %local_id, i32 0
  %index = add i32 %x, %base
  %offset = shl i32 %index, 2
  %value = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %buffer, i32 %offset, i32 0, i32 0)
  %doubled = fmul float %value, 2.0
  call void @llvm.amdgcn.raw.buffer.store.f32(float %doubled, <4 x i32> %buffer, i32 %offset, i32 0, i32 0)
  ret void
}
declare float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f32(float, <4 x i32>, i32, i32, i32)
!0 = !{}
