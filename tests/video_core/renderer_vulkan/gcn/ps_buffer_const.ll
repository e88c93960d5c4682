; A pixel shader that reads the float at byte 0 of the buffer of the V# in s[0:3] with a scalar
; buffer load and writes it as the red of target 0.
define amdgpu_ps void @main(<4 x i32> inreg %cb, i32 inreg %prim, <2 x float> %bary) {
entry:
  %k = call float @llvm.amdgcn.s.buffer.load.f32(<4 x i32> %cb, i32 0, i32 0)
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %k, float 0.0, float 0.0, float 1.0, i1 true, i1 true)
  ret void
}
declare float @llvm.amdgcn.s.buffer.load.f32(<4 x i32>, i32, i32)
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
