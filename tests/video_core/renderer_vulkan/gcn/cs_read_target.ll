; Copies a 64-pixel-wide colour image into a buffer as packed RGBA8: workgroup y of 64 threads
; loads row y through the T# in s[0:7] and stores each texel, converted back to 8-bit unorm, at
; element (y * 64 + x) of the buffer in s[8:11]. The group id is the SGPR after the user data.
define amdgpu_cs void @main(<8 x i32> inreg %tex, <4 x i32> inreg %output, i32 inreg %group, <3 x i32> %local_id) {
entry:
  %x = extractelement <3 x i32> %local_id, i32 0
  %c = call <4 x float> @llvm.amdgcn.image.load.2d.v4f32.i32(i32 15, i32 %x, i32 %group, <8 x i32> %tex, i32 0, i32 0)
  %r = extractelement <4 x float> %c, i32 0
  %g = extractelement <4 x float> %c, i32 1
  %b = extractelement <4 x float> %c, i32 2
  %a = extractelement <4 x float> %c, i32 3
  %r8 = call i32 @unorm(float %r)
  %g8 = call i32 @unorm(float %g)
  %b8 = call i32 @unorm(float %b)
  %a8 = call i32 @unorm(float %a)
  %g8s = shl i32 %g8, 8
  %b8s = shl i32 %b8, 16
  %a8s = shl i32 %a8, 24
  %rg = or i32 %r8, %g8s
  %rgb = or i32 %rg, %b8s
  %rgba = or i32 %rgb, %a8s
  %row = shl i32 %group, 6
  %index = add i32 %row, %x
  %offset = shl i32 %index, 2
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %rgba, <4 x i32> %output, i32 %offset, i32 0, i32 0)
  ret void
}
define internal i32 @unorm(float %v) alwaysinline {
  %scaled = call float @llvm.fma.f32(float %v, float 255.0, float 0.5)
  %i = fptoui float %scaled to i32
  ret i32 %i
}
declare <4 x float> @llvm.amdgcn.image.load.2d.v4f32.i32(i32, i32, i32, <8 x i32>, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare float @llvm.fma.f32(float, float, float)
