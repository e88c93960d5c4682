; A geometry shader that emits a strip of vertices and cuts it: messages only.
define amdgpu_gs void @main(i32 inreg %count, i32 inreg %wave) {
entry:
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %next, %loop ]
  call void @llvm.amdgcn.s.sendmsg(i32 34, i32 %wave)
  %next = add i32 %i, 1
  %done = icmp uge i32 %next, %count
  br i1 %done, label %exit, label %loop
exit:
  call void @llvm.amdgcn.s.sendmsg(i32 18, i32 %wave)
  call void @llvm.amdgcn.s.sendmsg(i32 3, i32 %wave)
  ret void
}
declare void @llvm.amdgcn.s.sendmsg(i32, i32)
