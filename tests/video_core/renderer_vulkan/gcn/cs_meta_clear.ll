; Reads a word of a source buffer and writes it to element (local x) of two buffers: the first
; stands for a metadata area, the second for a plain buffer.
define amdgpu_cs void @main(<4 x i32> inreg %source, <4 x i32> inreg %meta, <4 x i32> inreg %plain, <3 x i32> %local_id) {
entry:
  %lx = extractelement <3 x i32> %local_id, i32 0
  %offset = shl i32 %lx, 2
  %v = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %source, i32 0, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %v, <4 x i32> %meta, i32 %offset, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %v, <4 x i32> %plain, i32 %offset, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
