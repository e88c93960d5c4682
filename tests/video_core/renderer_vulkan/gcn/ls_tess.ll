; A vertex shader run as the local stage: loads its control point's position from the buffer in
; its user data by vertex index and hands it to the hull stage in the first 16 bytes of its LDS
; control point.
define amdgpu_ls void @main(<4 x i32> inreg %positions, i32 %vertex_id) {
entry:
  %offset = shl i32 %vertex_id, 4
  %p = call <4 x float> @llvm.amdgcn.raw.buffer.load.v4f32(<4 x i32> %positions, i32 %offset, i32 0, i32 0)
  %x = extractelement <4 x float> %p, i32 0
  %y = extractelement <4 x float> %p, i32 1
  %z = extractelement <4 x float> %p, i32 2
  %w = extractelement <4 x float> %p, i32 3
  store volatile float %x, float addrspace(3)* inttoptr (i32 0 to float addrspace(3)*), align 4
  store volatile float %y, float addrspace(3)* inttoptr (i32 4 to float addrspace(3)*), align 4
  store volatile float %z, float addrspace(3)* inttoptr (i32 8 to float addrspace(3)*), align 4
  store volatile float %w, float addrspace(3)* inttoptr (i32 12 to float addrspace(3)*), align 4
  ret void
}
declare <4 x float> @llvm.amdgcn.raw.buffer.load.v4f32(<4 x i32>, i32, i32, i32)
