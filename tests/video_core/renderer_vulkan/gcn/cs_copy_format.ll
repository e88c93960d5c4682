; Copies 4 bytes per thread between two formatted buffers: element (group x * 64 + local x) of the
; input goes to the same element of the output. Eight user SGPRs carry the two buffers; the group
; id x is the SGPR the hardware puts right after them.
define amdgpu_cs void @main(<4 x i32> inreg %input, <4 x i32> inreg %output, i32 inreg %group, <3 x i32> %local_id) {
entry:
  %lx = extractelement <3 x i32> %local_id, i32 0
  %first = shl i32 %group, 6
  %index = add i32 %first, %lx
  %offset = shl i32 %index, 2
  %value = call float @llvm.amdgcn.raw.buffer.load.format.f32(<4 x i32> %input, i32 %offset, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.format.f32(float %value, <4 x i32> %output, i32 %offset, i32 0, i32 0)
  ret void
}
declare float @llvm.amdgcn.raw.buffer.load.format.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.format.f32(float, <4 x i32>, i32, i32, i32)
