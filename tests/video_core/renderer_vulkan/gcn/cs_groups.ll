; Every invocation of every workgroup writes element (group x * 64 + local x) of the output: the
; input element times two plus a base from user data. Nine user SGPRs carry the two buffers and
; the base; the group id x is the SGPR the hardware puts right after them.
define amdgpu_cs void @main(<4 x i32> inreg %input, <4 x i32> inreg %output, i32 inreg %base, i32 inreg %group, <3 x i32> %local_id) {
entry:
  %lx = extractelement <3 x i32> %local_id, i32 0
  %first = shl i32 %group, 6
  %index = add i32 %first, %lx
  %offset = shl i32 %index, 2
  %value = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %input, i32 %offset, i32 0, i32 0)
  %doubled = shl i32 %value, 1
  %result = add i32 %doubled, %base
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %result, <4 x i32> %output, i32 %offset, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
