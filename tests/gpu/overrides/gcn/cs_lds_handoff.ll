; A hand-off through LDS: each lane stores a loaded value at its slot, reads its neighbour's
; after the barrier, adds it to a counter and stores the counter's old value.
define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %base, i32 %slot, i32 %index) {
entry:
  %v = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %index, i32 %base, i32 0)
  %p = inttoptr i32 %slot to i32 addrspace(3)*
  store i32 %v, i32 addrspace(3)* %p, align 4
  call void @llvm.amdgcn.s.barrier()
  %q = getelementptr i32, i32 addrspace(3)* %p, i32 1
  %w = load i32, i32 addrspace(3)* %q, align 4
  %old = call i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32 %w, <4 x i32> %buf, i32 256, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %old, <4 x i32> %buf, i32 %index, i32 512, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32, <4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.s.barrier()
