/* The fault title's call path as AArch64 code: nnMain -> f1 -> f2 -> f3, each with the frame
 * record the usual prologue makes (X29 points at the saved X29/X30 pair), f3 also saving
 * X19..X28 before it loads them with constants and calls the chosen act through X8. The
 * recursive function and the thread entry keep the same shape. */
    .text

    .macro frame_prologue size
    stp x29, x30, [sp, #-\size]!
    .cfi_def_cfa_offset \size
    .cfi_offset w30, 8 - \size
    .cfi_offset w29, -\size
    mov x29, sp
    .cfi_def_cfa w29, \size
    .endm

    .macro frame_epilogue size
    .cfi_def_cfa wsp, \size
    ldp x29, x30, [sp], #\size
    .cfi_def_cfa_offset 0
    .cfi_restore w30
    .cfi_restore w29
    ret
    .endm

    .globl nnMain
    .type nnMain, %function
    .p2align 4
nnMain:
    .cfi_startproc
    frame_prologue 16
    bl f1
nnMain_return:
    mov w0, #0
    frame_epilogue 16
    .cfi_endproc
    .size nnMain, . - nnMain

    .globl f1
    .type f1, %function
    .p2align 4
f1:
    .cfi_startproc
    frame_prologue 32
    str x0, [sp, #16]
    bl f2
f1_return:
    frame_epilogue 32
    .cfi_endproc
    .size f1, . - f1

    .globl f2
    .type f2, %function
    .p2align 4
f2:
    .cfi_startproc
    frame_prologue 48
    stp x0, x1, [sp, #16]
    bl f3
f2_return:
    frame_epilogue 48
    .cfi_endproc
    .size f2, . - f2

    .globl f3
    .type f3, %function
    .p2align 4
f3:
    .cfi_startproc
    frame_prologue 96
    stp x19, x20, [sp, #16]
    stp x21, x22, [sp, #32]
    stp x23, x24, [sp, #48]
    stp x25, x26, [sp, #64]
    stp x27, x28, [sp, #80]
    .cfi_offset w19, -80
    .cfi_offset w20, -72
    .cfi_offset w21, -64
    .cfi_offset w22, -56
    .cfi_offset w23, -48
    .cfi_offset w24, -40
    .cfi_offset w25, -32
    .cfi_offset w26, -24
    .cfi_offset w27, -16
    .cfi_offset w28, -8
    mov x19, #0x1919
    mov x20, #0x2020
    mov x21, #0x2121
    mov x22, #0x2222
    mov x23, #0x2323
    mov x24, #0x2424
    mov x25, #0x2525
    mov x26, #0x2626
    mov x27, #0x2727
    mov x28, #0x2828
    blr x8
f3_act_return:
    ldp x27, x28, [sp, #80]
    ldp x25, x26, [sp, #64]
    ldp x23, x24, [sp, #48]
    ldp x21, x22, [sp, #32]
    ldp x19, x20, [sp, #16]
    frame_epilogue 96
    .cfi_endproc
    .size f3, . - f3

    /* Calls itself until the thread's stack runs out. */
    .globl faults_recurse
    .type faults_recurse, %function
    .p2align 4
faults_recurse:
    .cfi_startproc
    frame_prologue 16
    add x0, x0, #1
    bl faults_recurse
faults_recurse_return:
    frame_epilogue 16
    .cfi_endproc
    .size faults_recurse, . - faults_recurse

    /* A guest thread's entry: X0 is its role. */
    .globl faults_thread
    .type faults_thread, %function
    .p2align 4
faults_thread:
    .cfi_startproc
    frame_prologue 16
    blr x8
faults_thread_return:
    frame_epilogue 16
    .cfi_endproc
    .size faults_thread, . - faults_thread
