// A stand-in SDK for the replacement tests: the two functions whose first instructions the
// graphics-boot skip decodes, the allocator and core-query symbols, and the data they name.
    .text
    .globl _ZN2nn2gs3sdk30CheckGraphicsSystemInitializedEPKcm
    .type _ZN2nn2gs3sdk30CheckGraphicsSystemInitializedEPKcm, %function
    .p2align 2
_ZN2nn2gs3sdk30CheckGraphicsSystemInitializedEPKcm:
    adrp x8, gs_initialized
    add x8, x8, :lo12:gs_initialized
    ldrb w0, [x8]
    ret

    .globl _ZN2nv9InitCheckEv
    .type _ZN2nv9InitCheckEv, %function
    .p2align 2
_ZN2nv9InitCheckEv:
    stp x29, x30, [sp, #-16]!
    mov x29, sp
    adrp x9, unrelated
    add x9, x9, :lo12:unrelated
    ldr x10, [x9]
    adrp x8, nv_driver
    ldr x8, [x8, :lo12:nv_driver]
    cbz x8, 1f
    mov w0, #1
1:  ldp x29, x30, [sp], #16
    ret

    .globl _ZN2nn2os20GetCurrentCoreNumberEv
    .type _ZN2nn2os20GetCurrentCoreNumberEv, %function
_ZN2nn2os20GetCurrentCoreNumberEv:
    mov w0, #3
    ret
    .globl _ZN2nn2os26GetThreadAvailableCoreMaskEv
    .type _ZN2nn2os26GetThreadAvailableCoreMaskEv, %function
_ZN2nn2os26GetThreadAvailableCoreMaskEv:
    mov x0, #0x3f
    ret
    .globl _ZN2nn3mem19NumberLineAllocator8AddRangeEii
    .type _ZN2nn3mem19NumberLineAllocator8AddRangeEii, %function
_ZN2nn3mem19NumberLineAllocator8AddRangeEii:
    ret
    .globl _ZN2nn3mem19NumberLineAllocator8AllocateEPiii
    .type _ZN2nn3mem19NumberLineAllocator8AllocateEPiii, %function
_ZN2nn3mem19NumberLineAllocator8AllocateEPiii:
    ret
    .globl _ZN2nn3mem19NumberLineAllocator8AllocateEPii
    .type _ZN2nn3mem19NumberLineAllocator8AllocateEPii, %function
_ZN2nn3mem19NumberLineAllocator8AllocateEPii:
    ret
    .globl _ZN2nn3mem19NumberLineAllocator4FreeEi
    .type _ZN2nn3mem19NumberLineAllocator4FreeEi, %function
_ZN2nn3mem19NumberLineAllocator4FreeEi:
    ret
    .globl _ZN2nn3mem19NumberLineAllocator8FinalizeEv
    .type _ZN2nn3mem19NumberLineAllocator8FinalizeEv, %function
_ZN2nn3mem19NumberLineAllocator8FinalizeEv:
    ret

    .data
    .p2align 12
    .space 0x1238
    .hidden gs_initialized
gs_initialized:
    .word 0
    .p2align 3
    .space 0x3f0
unrelated:
    .xword 0
    .hidden nv_driver
nv_driver:
    .xword 0
    .p2align 12
    .globl nvn_pool
nvn_pool:                       // a MemoryPool object: back-end pointer, tag, type, then
    .xword 0x1234               // 0xF0 more bytes before its allocator at +0x100
    .word 0x4E585433
    .word 4
    .space 0xF0
    .globl pool_allocator
pool_allocator:
    .space 0x40
    .globl alloc_out
alloc_out:
    .word 0
