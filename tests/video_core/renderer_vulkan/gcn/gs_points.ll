; A geometry shader on points: reads the point's position and colour from the ES-GS ring and
; writes a triangle strip of four vertices, a square of half-side 0.1875 (6 pixels of the 64-pixel
; target) around the point, each with the point's colour as parameter 0, into the GS-VS ring,
; component-major for four vertices as the copy shader reads them; emits after each vertex and
; cuts the strip after the last.
define amdgpu_gs void @main(<4 x i32> inreg %esgs, <4 x i32> inreg %gsvs, i32 inreg %wave, i32 %v0, i32 %v1, i32 %prim, i32 %v2) {
entry:
  %vo = shl i32 %v0, 2
  %x = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo, i32 0, i32 3)
  %y = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo, i32 256, i32 3)
  %r = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo, i32 1024, i32 3)
  %g = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo, i32 1280, i32 3)
  %b = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo, i32 1536, i32 3)
  %a = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %esgs, i32 %vo, i32 1792, i32 3)
  %x0 = fsub float %x, 0x3FC8000000000000
  %x1 = fadd float %x, 0x3FC8000000000000
  %y0 = fsub float %y, 0x3FC8000000000000
  %y1 = fadd float %y, 0x3FC8000000000000
  call void @llvm.amdgcn.raw.buffer.store.f32(float %x0, <4 x i32> %gsvs, i32 0, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %y0, <4 x i32> %gsvs, i32 16, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 0.0, <4 x i32> %gsvs, i32 32, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 1.0, <4 x i32> %gsvs, i32 48, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %r, <4 x i32> %gsvs, i32 64, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %g, <4 x i32> %gsvs, i32 80, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %b, <4 x i32> %gsvs, i32 96, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %a, <4 x i32> %gsvs, i32 112, i32 0, i32 3)
  call void @llvm.amdgcn.s.sendmsg(i32 34, i32 %wave)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %x1, <4 x i32> %gsvs, i32 4, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %y0, <4 x i32> %gsvs, i32 20, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 0.0, <4 x i32> %gsvs, i32 36, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 1.0, <4 x i32> %gsvs, i32 52, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %r, <4 x i32> %gsvs, i32 68, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %g, <4 x i32> %gsvs, i32 84, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %b, <4 x i32> %gsvs, i32 100, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %a, <4 x i32> %gsvs, i32 116, i32 0, i32 3)
  call void @llvm.amdgcn.s.sendmsg(i32 34, i32 %wave)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %x0, <4 x i32> %gsvs, i32 8, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %y1, <4 x i32> %gsvs, i32 24, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 0.0, <4 x i32> %gsvs, i32 40, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 1.0, <4 x i32> %gsvs, i32 56, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %r, <4 x i32> %gsvs, i32 72, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %g, <4 x i32> %gsvs, i32 88, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %b, <4 x i32> %gsvs, i32 104, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %a, <4 x i32> %gsvs, i32 120, i32 0, i32 3)
  call void @llvm.amdgcn.s.sendmsg(i32 34, i32 %wave)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %x1, <4 x i32> %gsvs, i32 12, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %y1, <4 x i32> %gsvs, i32 28, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 0.0, <4 x i32> %gsvs, i32 44, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float 1.0, <4 x i32> %gsvs, i32 60, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %r, <4 x i32> %gsvs, i32 76, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %g, <4 x i32> %gsvs, i32 92, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %b, <4 x i32> %gsvs, i32 108, i32 0, i32 3)
  call void @llvm.amdgcn.raw.buffer.store.f32(float %a, <4 x i32> %gsvs, i32 124, i32 0, i32 3)
  call void @llvm.amdgcn.s.sendmsg(i32 34, i32 %wave)
  call void @llvm.amdgcn.s.sendmsg(i32 18, i32 %wave)
  call void @llvm.amdgcn.s.sendmsg(i32 3, i32 %wave)
  ret void
}
declare float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f32(float, <4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.s.sendmsg(i32, i32)
