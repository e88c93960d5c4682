; A compute shader carrying a double through a loop: each invocation starts from its index and
; ten times multiplies by 1.5 and adds the trip number, then stores the double's two halves.
define amdgpu_cs void @main(<4 x i32> inreg %out, i32 %tid) {
entry:
  %start = uitofp i32 %tid to double
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  %acc = phi double [ %start, %entry ], [ %sum, %loop ]
  %fi = uitofp i32 %i to double
  %scaled = fmul double %acc, 1.5
  %sum = fadd double %scaled, %fi
  %next = add i32 %i, 1
  %done = icmp eq i32 %next, 10
  br i1 %done, label %exit, label %loop
exit:
  %halves = bitcast double %sum to <2 x i32>
  %offset = shl i32 %tid, 3
  call void @llvm.amdgcn.raw.buffer.store.v2i32(<2 x i32> %halves, <4 x i32> %out, i32 %offset, i32 0, i32 0)
  ret void
}
declare void @llvm.amdgcn.raw.buffer.store.v2i32(<2 x i32>, <4 x i32>, i32, i32, i32)
