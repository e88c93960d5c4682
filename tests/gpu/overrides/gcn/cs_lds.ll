; A compute shader that exchanges values through shared memory around a barrier.
@shared = internal addrspace(3) global [64 x i32] undef, align 4
define amdgpu_cs void @main(<4 x i32> inreg %buffer, <3 x i32> %local_id) {
entry:
  %x = extractelement <3 x i32> %local_id, i32 0
  %slot = getelementptr [64 x i32], [64 x i32] addrspace(3)* @shared, i32 0, i32 %x
  store i32 %x, i32 addrspace(3)* %slot, align 4
  call void @llvm.amdgcn.s.barrier()
  %other = xor i32 %x, 1
  %peer = getelementptr [64 x i32], [64 x i32] addrspace(3)* @shared, i32 0, i32 %other
  %value = load i32, i32 addrspace(3)* %peer, align 4
  %offset = shl i32 %x, 2
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %value, <4 x i32> %buffer, i32 %offset, i32 0, i32 0)
  ret void
}
declare void @llvm.amdgcn.s.barrier()
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
