; Fills a formatted buffer with the first word of a 16-byte raw value buffer, through the target's format: every thread writes
; elements 2 * (group x * 64 + local x) and the one after it, 128 elements per group.
define amdgpu_cs void @main(<4 x i32> inreg %value, <4 x i32> inreg %target, i32 inreg %group, <3 x i32> %local_id) {
entry:
  %lx = extractelement <3 x i32> %local_id, i32 0
  %first = shl i32 %group, 6
  %index = add i32 %first, %lx
  %offset = shl i32 %index, 3
  %next = add i32 %offset, 4
  %v = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %value, i32 0, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.format.f32(float %v, <4 x i32> %target, i32 %offset, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.format.f32(float %v, <4 x i32> %target, i32 %next, i32 0, i32 0)
  ret void
}
declare float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.format.f32(float, <4 x i32>, i32, i32, i32)
