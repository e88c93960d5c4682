# Writes a compute kernel whose code is long (about 32 bytes of GCN code a step) as LLVM IR, and
# the same steps as a C function for the guest that checks what the kernel wrote.
# Usage: cmake -DSTEPS=<n> -DLL=<kernel.ll> -DC=<steps.c> -P long_kernel.cmake
#
# The kernel has the signature of cs_groups.ll: nine user SGPRs carry an input and an output
# buffer and a base, the group id x follows them. Element (group x * 64 + local x) of the output
# is long_kernel_steps(input element) + base, where each step k turns x into
# ((x ^ a_k) * b_k) + k with constants that differ from step to step, so that no step folds into
# the next.
if(NOT STEPS OR NOT LL OR NOT C)
  message(FATAL_ERROR "long_kernel.cmake needs STEPS, LL and C")
endif()

set(ir "define amdgpu_cs void @main(<4 x i32> inreg %input, <4 x i32> inreg %output, i32 inreg %base, i32 inreg %group, <3 x i32> %local_id) {
entry:
  %lx = extractelement <3 x i32> %local_id, i32 0
  %first = shl i32 %group, 6
  %index = add i32 %first, %lx
  %offset = shl i32 %index, 2
  %v0 = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %input, i32 %offset, i32 0, i32 0)
")
set(steps "static unsigned int long_kernel_steps(unsigned int x) {\n")
math(EXPR last "${STEPS} - 1")
foreach(k RANGE 0 ${last})
  math(EXPR a "(${k} * 2654435769 + 2135587861) % 4294967296")
  math(EXPR b "((${k} * 2246822507 + 374761393) % 4294967296) | 1")
  math(EXPR next "${k} + 1")
  string(APPEND ir "  %x${k} = xor i32 %v${k}, ${a}\n  %m${k} = mul i32 %x${k}, ${b}\n  %v${next} = add i32 %m${k}, ${k}\n")
  string(APPEND steps "    x = ((x ^ ${a}u) * ${b}u) + ${k}u;\n")
endforeach()
string(APPEND ir "  %result = add i32 %v${STEPS}, %base
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %result, <4 x i32> %output, i32 %offset, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
")
string(APPEND steps "    return x;\n}\n")
file(WRITE ${LL} "${ir}")
file(WRITE ${C} "${steps}")
