; Reads a 64-pixel-wide surface as a texel buffer: workgroup y of 64 threads loads element
; (y * 64 + x) through the typed V# in s[0:3] and stores the word at the same element of the raw
; buffer in s[4:7]. The group id is the SGPR after the user data.
define amdgpu_cs void @main(<4 x i32> inreg %texels, <4 x i32> inreg %output, i32 inreg %group, <3 x i32> %local_id) {
entry:
  %x = extractelement <3 x i32> %local_id, i32 0
  %row = shl i32 %group, 6
  %index = add i32 %row, %x
  %value = call float @llvm.amdgcn.struct.buffer.load.format.f32(<4 x i32> %texels, i32 %index, i32 0, i32 0, i32 0)
  %word = bitcast float %value to i32
  %offset = shl i32 %index, 2
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %word, <4 x i32> %output, i32 %offset, i32 0, i32 0)
  ret void
}
declare float @llvm.amdgcn.struct.buffer.load.format.f32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
