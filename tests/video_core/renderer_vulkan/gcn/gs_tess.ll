; A geometry shader on triangles: reads each input vertex's position from the ES-GS ring and
; writes it into the GS-VS ring with parameter 0 = (0, 1, 0.25, 1), a colour no earlier stage
; makes, three vertices of at most three, component-major as the copy shader reads them.
define amdgpu_gs void @main(<4 x i32> inreg %esgs, <4 x i32> inreg %gsvs, i32 inreg %wave, i32 %v0, i32 %v1, i32 %prim, i32 %v2) {
entry:
  %vo0 = shl i32 %v0, 2
  %pos00 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo0, i32 0, i32 3)
  %pos01 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo0, i32 256, i32 3)
  %pos02 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo0, i32 512, i32 3)
  %pos03 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo0, i32 768, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos00, <4 x i32> %gsvs, i32 0, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos01, <4 x i32> %gsvs, i32 12, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos02, <4 x i32> %gsvs, i32 24, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos03, <4 x i32> %gsvs, i32 36, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 0.0, <4 x i32> %gsvs, i32 48, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 1.0, <4 x i32> %gsvs, i32 60, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 0.25, <4 x i32> %gsvs, i32 72, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 1.0, <4 x i32> %gsvs, i32 84, i32 0, i32 3)
  call void @llvm.amdgcn.s.sendmsg(i32 34, i32 %wave)
  %vo1 = shl i32 %v1, 2
  %pos10 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo1, i32 0, i32 3)
  %pos11 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo1, i32 256, i32 3)
  %pos12 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo1, i32 512, i32 3)
  %pos13 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo1, i32 768, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos10, <4 x i32> %gsvs, i32 4, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos11, <4 x i32> %gsvs, i32 16, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos12, <4 x i32> %gsvs, i32 28, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos13, <4 x i32> %gsvs, i32 40, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 0.0, <4 x i32> %gsvs, i32 52, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 1.0, <4 x i32> %gsvs, i32 64, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 0.25, <4 x i32> %gsvs, i32 76, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 1.0, <4 x i32> %gsvs, i32 88, i32 0, i32 3)
  call void @llvm.amdgcn.s.sendmsg(i32 34, i32 %wave)
  %vo2 = shl i32 %v2, 2
  %pos20 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo2, i32 0, i32 3)
  %pos21 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo2, i32 256, i32 3)
  %pos22 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo2, i32 512, i32 3)
  %pos23 = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo2, i32 768, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos20, <4 x i32> %gsvs, i32 8, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos21, <4 x i32> %gsvs, i32 20, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos22, <4 x i32> %gsvs, i32 32, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %pos23, <4 x i32> %gsvs, i32 44, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 0.0, <4 x i32> %gsvs, i32 56, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 1.0, <4 x i32> %gsvs, i32 68, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 0.25, <4 x i32> %gsvs, i32 80, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 1.0, <4 x i32> %gsvs, i32 92, i32 0, i32 3)
  call void @llvm.amdgcn.s.sendmsg(i32 34, i32 %wave)
  call void @llvm.amdgcn.s.sendmsg(i32 18, i32 %wave)
  call void @llvm.amdgcn.s.sendmsg(i32 3, i32 %wave)
  ret void
}
declare float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f32(float, <4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.s.sendmsg(i32, i32)
