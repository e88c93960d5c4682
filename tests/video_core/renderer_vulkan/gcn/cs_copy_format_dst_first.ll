; The copy of cs_copy_format with the written buffer met first: the output element is cleared
; before the input element is read and stored, so the output is the shader's first resource.
define amdgpu_cs void @main(<4 x i32> inreg %output, <4 x i32> inreg %input, i32 inreg %group, <3 x i32> %local_id) {
entry:
  %lx = extractelement <3 x i32> %local_id, i32 0
  %first = shl i32 %group, 6
  %index = add i32 %first, %lx
  %offset = shl i32 %index, 2
  call void @llvm.amdgcn.raw.buffer.store.format.f32(float 0.0, <4 x i32> %output, i32 %offset, i32 0, i32 0)
  %value = call float @llvm.amdgcn.raw.buffer.load.format.f32(<4 x i32> %input, i32 %offset, i32 0, i32 1)
  call void @llvm.amdgcn.raw.buffer.store.format.f32(float %value, <4 x i32> %output, i32 %offset, i32 0, i32 0)
  ret void
}
declare float @llvm.amdgcn.raw.buffer.load.format.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.format.f32(float, <4 x i32>, i32, i32, i32)
