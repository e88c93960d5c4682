; A compute shader that doubles one element of a buffer per invocation.
define amdgpu_cs void @main(<4 x i32> inreg %buffer, i32 inreg %base, <3 x i32> %local_id) {
entry:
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
