/*
 * Checks runtime_patch_tcb_accesses, which turns FS-relative accesses into GS-relative ones inside
 * a buffer of machine code. The assembler lays each form's input and expected bytes side by side,
 * and a table pairs them with the number of rewrites expected. One test patches a copy of every
 * input and compares the count, the stderr line and the bytes; the other moves the length argument
 * around the end of a single instruction.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "guest_tls.h"

// Each form is assembled twice by the host assembler: as the game has it (FS) and as the rewrite
// must leave it (GS for the rewritten forms, FS again for the forms left alone).
#define TCB_FORM(name, before, after)                                                                    \
    asm(".pushsection .rodata\n"                                                                         \
        ".globl " #name "_before, " #name "_after, " #name "_end\n"                                      \
        ".hidden " #name "_before, " #name "_after, " #name "_end\n" #name "_before:\n" before "\n" #name \
        "_after:\n" after "\n" #name "_end:\n"                                                           \
        ".popsection\n");                                                                                \
    extern "C" const uint8_t name##_before[], name##_after[], name##_end[];

// Assembles to 64 48 8B 04 25 28 00 00 00: segment prefix, REX.W, opcode, ModRM, SIB and a 32-bit
// displacement. The rewrite turns 64 into 65 and keeps the length, so both halves of a form must
// have the same size.
TCB_FORM(load_canary, "mov %fs:0x28, %rax", "mov %gs:0x28, %rax")
TCB_FORM(load_self_r8, "mov %fs:0, %r8", "mov %gs:0, %r8")
TCB_FORM(load_self_r15, "mov %fs:0, %r15", "mov %gs:0, %r15")
TCB_FORM(store_word, "mov %rcx, %fs:0x10", "mov %rcx, %gs:0x10")
TCB_FORM(canary_check_sub, "sub %fs:0x28, %rdx", "sub %gs:0x28, %rdx")
TCB_FORM(canary_check_xor, "xor %fs:0x28, %r11", "xor %gs:0x28, %r11")
TCB_FORM(compare_word, "cmp %rsi, %fs:0x8", "cmp %rsi, %gs:0x8")
TCB_FORM(lea_is_rewritten_too, "lea %fs:0x100, %rbx", "lea %gs:0x100, %rbx")
TCB_FORM(back_to_back, "mov %fs:0, %rax\nmov %fs:0x28, %r9", "mov %gs:0, %rax\nmov %gs:0x28, %r9")
TCB_FORM(among_other_code, "push %rbp\nmov %fs:0x28, %rax\nmov %rax, 8(%rsp)\nxor %eax, %eax\npop %rbp",
         "push %rbp\nmov %gs:0x28, %rax\nmov %rax, 8(%rsp)\nxor %eax, %eax\npop %rbp")
// Left alone: 32-bit operand size, a base register, a displacement byte, an index, REX.B, moffs.
TCB_FORM(no_rex_w, "mov %fs:0x28, %eax", "mov %fs:0x28, %eax")
TCB_FORM(base_register, "mov %fs:(%rax), %rax", "mov %fs:(%rax), %rax")
TCB_FORM(base_and_disp8, "mov %fs:8(%rbx), %rcx", "mov %fs:8(%rbx), %rcx")
TCB_FORM(scaled_index, "mov %fs:0x28(,%rcx,8), %rax", "mov %fs:0x28(,%rcx,8), %rax")
TCB_FORM(rex_b_base, "mov %fs:(%r12), %rax", "mov %fs:(%r12), %rax")
TCB_FORM(moffs, "movabs %fs:0x28, %rax", "movabs %fs:0x28, %rax")
TCB_FORM(gs_already, "mov %gs:0x28, %rax", "mov %gs:0x28, %rax")
TCB_FORM(no_segment, "mov 0x28, %rax", "mov 0x28, %rax")

namespace {

// The pointers split one run of bytes: [before, after) is the input and [after, end) the expected
// output.
struct Form {
    const char* name;
    const uint8_t* before;
    const uint8_t* after;
    const uint8_t* end;
    // Counts instructions, not bytes: back_to_back expects 2, a form left alone 0.
    uint64_t rewritten;
};

// Pastes the name onto the three labels made by TCB_FORM. A form declared above is only tested
// once it is listed in this table too.
#define FORM(name, count) {#name, name##_before, name##_after, name##_end, count}
const Form forms[] = {
    FORM(load_canary, 1),   FORM(load_self_r8, 1),        FORM(load_self_r15, 1),   FORM(store_word, 1),
    FORM(canary_check_sub, 1), FORM(canary_check_xor, 1), FORM(compare_word, 1),    FORM(lea_is_rewritten_too, 1),
    FORM(back_to_back, 2),  FORM(among_other_code, 1),    FORM(no_rex_w, 0),        FORM(base_register, 0),
    FORM(base_and_disp8, 0), FORM(scaled_index, 0),       FORM(rex_b_base, 0),      FORM(moffs, 0),
    FORM(gs_already, 0),    FORM(no_segment, 0),
};
#undef FORM

} // namespace

TEST(RuntimeTcbPatch, AssembledForms) {
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        // The labels lie in .rodata, so the patch needs a writable copy.
        std::vector<uint8_t> code(form.before, form.after);
        const std::vector<uint8_t> expected(form.after, form.end);
        ASSERT_EQ(code.size(), expected.size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(runtime_patch_tcb_accesses(code.data(), code.size()), form.rewritten);
        // The line is expected even when nothing was rewritten, with a count of 0.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "TCB_PATCH fs->gs instructions=" + std::to_string(form.rewritten) + "\n");
        EXPECT_EQ(code, expected);
    }
}

// The scan looks at nine bytes from each position, so a form that ends the segment is rewritten
// and one cut short by the segment end is not.
TEST(RuntimeTcbPatch, SegmentEnd) {
    std::vector<uint8_t> code(load_canary_before, load_canary_after);
    ASSERT_EQ(code.size(), 9u);
    testing::internal::CaptureStderr();
    // Eight bytes cannot hold the nine-byte form, so the buffer stays unchanged and serves the
    // next call, where position 0 just fits.
    EXPECT_EQ(runtime_patch_tcb_accesses(code.data(), 8), 0u);
    EXPECT_EQ(code[0], 0x64);
    EXPECT_EQ(runtime_patch_tcb_accesses(code.data(), 9), 1u);
    EXPECT_EQ(code[0], 0x65);
    EXPECT_EQ(runtime_patch_tcb_accesses(code.data(), 0), 0u);
    testing::internal::GetCapturedStderr();
}
