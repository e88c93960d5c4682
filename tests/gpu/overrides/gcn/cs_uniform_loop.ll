; A compute shader whose loop count comes from a constant buffer: scalar code only.
define amdgpu_cs void @main(<4 x i32> inreg %constants) {
entry:
  %count = call i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32> %constants, i32 16, i32 0)
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  call void @llvm.amdgcn.s.barrier()
  %next = add i32 %i, 1
  %done = icmp uge i32 %next, %count
  br i1 %done, label %exit, label %loop
exit:
  ret void
}
declare i32 @llvm.amdgcn.s.buffer.load.i32(<4 x i32>, i32, i32)
declare void @llvm.amdgcn.s.barrier()
