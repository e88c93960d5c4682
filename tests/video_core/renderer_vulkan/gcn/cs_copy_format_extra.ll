; The copy of cs_copy_format that also reads a third guest buffer and adds its first element to each value.
define amdgpu_cs void @main(<4 x i32> inreg %input, <4 x i32> inreg %output, <4 x i32> inreg %extra, i32 inreg %group, <3 x i32> %local_id) {
entry:
  %lx = extractelement <3 x i32> %local_id, i32 0
  %first = shl i32 %group, 6
  %index = add i32 %first, %lx
  %offset = shl i32 %index, 2
  %value = call float @llvm.amdgcn.raw.buffer.load.format.f32(<4 x i32> %input, i32 %offset, i32 0, i32 0)
  %bias = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %extra, i32 0, i32 0, i32 0)
  %sum = fadd float %value, %bias
  call void @llvm.amdgcn.raw.buffer.store.format.f32(float %sum, <4 x i32> %output, i32 %offset, i32 0, i32 0)
  ret void
}
declare float @llvm.amdgcn.raw.buffer.load.format.f32(<4 x i32>, i32, i32, i32)
declare float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.format.f32(float, <4 x i32>, i32, i32, i32)
