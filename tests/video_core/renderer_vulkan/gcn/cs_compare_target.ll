; Writes a 64 x 64 image's depth-compare results into a buffer: workgroup y of 64 threads samples
; row y at the texel centres through the T# in s[0:7] and the S# in s[8:11], comparing each texel
; against 0.5, and stores the result times 255 at element (y * 64 + x) of the buffer in s[12:15].
; The group id is the SGPR after the user data.
define amdgpu_cs void @main(<8 x i32> inreg %tex, <4 x i32> inreg %samp, <4 x i32> inreg %output, i32 inreg %group, <3 x i32> %local_id) {
entry:
  %x = extractelement <3 x i32> %local_id, i32 0
  %xf = uitofp i32 %x to float
  %yf = uitofp i32 %group to float
  %xc = fadd float %xf, 0.5
  %yc = fadd float %yf, 0.5
  %u = fmul float %xc, 0.015625
  %v = fmul float %yc, 0.015625
  %c = call float @llvm.amdgcn.image.sample.c.lz.2d.f32.f32(i32 1, float 0.5, float %u, float %v, <8 x i32> %tex, <4 x i32> %samp, i1 false, i32 0, i32 0)
  %scaled = call float @llvm.fma.f32(float %c, float 255.0, float 0.5)
  %i = fptoui float %scaled to i32
  %row = shl i32 %group, 6
  %index = add i32 %row, %x
  %offset = shl i32 %index, 2
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %i, <4 x i32> %output, i32 %offset, i32 0, i32 0)
  ret void
}
declare float @llvm.amdgcn.image.sample.c.lz.2d.f32.f32(i32, float, float, float, <8 x i32>, <4 x i32>, i1, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare float @llvm.fma.f32(float, float, float)
