; Reads element (local x + base) of a formatted buffer through the buffer's own format, and writes
; it times three to a raw output buffer.
define amdgpu_cs void @main(<4 x i32> inreg %input, <4 x i32> inreg %output, i32 inreg %base, <3 x i32> %local_id) {
entry:
  %x = extractelement <3 x i32> %local_id, i32 0
  %index = add i32 %x, %base
  %offset = shl i32 %index, 2
  %value = call float @llvm.amdgcn.raw.buffer.load.format.f32(<4 x i32> %input, i32 %offset, i32 0, i32 0)
  %scaled = fmul float %value, 3.0
  call void @llvm.amdgcn.raw.buffer.store.f32(float %scaled, <4 x i32> %output, i32 %offset, i32 0, i32 0)
  ret void
}
declare float @llvm.amdgcn.raw.buffer.load.format.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f32(float, <4 x i32>, i32, i32, i32)
