; A uniform outer loop around a divergent inner loop with an early break.
define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %n, i32 %tid) {
entry:
  br label %outer
outer:
  %i = phi i32 [ 0, %entry ], [ %i.next, %outer.latch ]
  %acc = phi float [ 0.0, %entry ], [ %acc.inner, %outer.latch ]
  br label %inner
inner:
  %j = phi i32 [ 0, %outer ], [ %j.next, %inner.latch ]
  %acc2 = phi float [ %acc, %outer ], [ %sum, %inner.latch ]
  %idx = add i32 %j, %i
  %v = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %buf, i32 %idx, i32 0, i32 0)
  %neg = fcmp olt float %v, 0.0
  br i1 %neg, label %outer.latch, label %inner.latch
inner.latch:
  %sum = fadd float %acc2, %v
  %j.next = add i32 %j, 1
  %more = icmp ult i32 %j.next, %tid
  br i1 %more, label %inner, label %outer.latch
outer.latch:
  %acc.inner = phi float [ %acc2, %inner ], [ %sum, %inner.latch ]
  %i.next = add i32 %i, 1
  %again = icmp ult i32 %i.next, %n
  br i1 %again, label %outer, label %exit
exit:
  call void @llvm.amdgcn.raw.buffer.store.f32(float %acc.inner, <4 x i32> %buf, i32 %tid, i32 0, i32 0)
  ret void
}
declare float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f32(float, <4 x i32>, i32, i32, i32)
