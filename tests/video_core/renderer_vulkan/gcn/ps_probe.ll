; A pixel shader that reads the float at byte 48 of the buffer in s[0:3] and writes it as the red
; of target 0.
define amdgpu_ps void @main(<4 x i32> inreg %buf, i32 inreg %prim, <2 x float> %bary) {
entry:
  %v = call float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32> %buf, i32 48, i32 0, i32 0)
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %v, float 0.0, float 0.0, float 1.0, i1 true, i1 true)
  ret void
}
declare float @llvm.amdgcn.raw.buffer.load.f32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
