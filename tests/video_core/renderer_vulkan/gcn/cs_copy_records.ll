; Stands in for the game's table-driven copy shader: it uses the same three buffers (control
; table, source, destination) but writes a marker instead of copying, so only a dispatch done as
; buffer copies leaves the source's bytes in the destination.
define amdgpu_cs void @main(<4 x i32> inreg %control, <4 x i32> inreg %source, <4 x i32> inreg %destination, i32 inreg %group, <3 x i32> %local_id) {
entry:
  %record = shl i32 %group, 2
  %ctrl = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %control, i32 %record, i32 0, i32 0)
  %src = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %source, i32 %record, i32 0, i32 0)
  %mixed = xor i32 %ctrl, %src
  %marked = or i32 %mixed, 1
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %marked, <4 x i32> %destination, i32 %record, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
