; A pixel shader that reads the float at the address in s[0:1] with a scalar load and writes it as
; the red of target 0.
define amdgpu_ps void @main(float addrspace(4)* inreg %table, i32 inreg %prim, <2 x float> %bary) {
entry:
  %v = load float, float addrspace(4)* %table, align 4, !invariant.load !0
  call void @llvm.amdgcn.exp.f32(i32 0, i32 15, float %v, float 0.0, float 0.0, float 1.0, i1 true, i1 true)
  ret void
}
declare void @llvm.amdgcn.exp.f32(i32, i32, float, float, float, float, i1, i1)
!0 = !{}
