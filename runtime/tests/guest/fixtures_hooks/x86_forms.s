.intel_syntax noprefix
# Instruction forms for the memory-operand decoder test: labels h_r<role>_w<writes>
# give the expected role and write estimate; refused forms follow the label refused.
.text
h_r3_w1:
    add DWORD PTR [rax], edx
    add DWORD PTR [rbx+0x12345678], edx
    add DWORD PTR [r12], edx
    or DWORD PTR [r8+r9*8+0x10], edx
    or DWORD PTR [rbp+0x10], edx
    or DWORD PTR [r11-0x81], edx
    adc DWORD PTR [rsi+rdi*4], edx
    adc DWORD PTR [r13], edx
    adc DWORD PTR [rdi+r12*1+0x7f], edx
    sbb DWORD PTR [r12], edx
    sbb DWORD PTR [r15+rax*2-0x4], edx
    sbb DWORD PTR [r10+r14*2], edx
    and DWORD PTR [rbp+0x10], edx
    and DWORD PTR [r11-0x81], edx
    and DWORD PTR [rax], edx
    sub DWORD PTR [rdi+r12*1+0x7f], edx
    sub DWORD PTR [r9+rbp*8-0x12345678], edx
    sub DWORD PTR [r8+r9*8+0x10], edx
    xor DWORD PTR [r10+r14*2], edx
    xor DWORD PTR [rcx+0x8], edx
    xor DWORD PTR [rsi+rdi*4], edx
    add BYTE PTR [rax], bl
    add BYTE PTR [r12], bl
    add BYTE PTR [r15+rax*2-0x4], bl
    xor BYTE PTR [rcx+0x8], r9b
    xor BYTE PTR [rsi+rdi*4], r9b
    xor BYTE PTR [r13], r9b
    or WORD PTR [rdx-0x80], si
    or WORD PTR [r8+r9*8+0x10], si
    or WORD PTR [rbp+0x10], si
h_r4_w0:
    add r10, QWORD PTR [rcx+0x8]
    add r10, QWORD PTR [rsi+rdi*4]
    add r10, QWORD PTR [r13]
    or r10, QWORD PTR [rbx+0x12345678]
    or r10, QWORD PTR [r12]
    or r10, QWORD PTR [r15+rax*2-0x4]
    adc r10, QWORD PTR [r8+r9*8+0x10]
    adc r10, QWORD PTR [rbp+0x10]
    adc r10, QWORD PTR [r11-0x81]
    sbb r10, QWORD PTR [r13]
    sbb r10, QWORD PTR [rdi+r12*1+0x7f]
    sbb r10, QWORD PTR [r9+rbp*8-0x12345678]
    and r10, QWORD PTR [r15+rax*2-0x4]
    and r10, QWORD PTR [rcx+0x8]
    and r10, QWORD PTR [rsi+rdi*4]
    sub r10, QWORD PTR [r11-0x81]
    sub r10, QWORD PTR [rax]
    sub r10, QWORD PTR [rbx+0x12345678]
    xor r10, QWORD PTR [r9+rbp*8-0x12345678]
    xor r10, QWORD PTR [rdx-0x80]
    xor r10, QWORD PTR [r8+r9*8+0x10]
    sub dh, BYTE PTR [rbx+0x12345678]
    sub dh, BYTE PTR [rcx+0x8]
    sub dh, BYTE PTR [rsi+rdi*4]
    cmove edx, DWORD PTR [rdi+r12*1+0x7f]
    cmove edx, DWORD PTR [r9+rbp*8-0x12345678]
    cmove edx, DWORD PTR [r8+r9*8+0x10]
    imul rdx, QWORD PTR [r11-0x81]
    imul rdx, QWORD PTR [rax]
    imul rdx, QWORD PTR [rbx+0x12345678]
    bsf edx, DWORD PTR [r10+r14*2]
    bsf edx, DWORD PTR [rcx+0x8]
    bsf edx, DWORD PTR [rsi+rdi*4]
    tzcnt rdx, QWORD PTR [r9+rbp*8-0x12345678]
    tzcnt rdx, QWORD PTR [r8+r9*8+0x10]
    tzcnt rdx, QWORD PTR [rbp+0x10]
    popcnt edx, DWORD PTR [rax]
    popcnt edx, DWORD PTR [rbx+0x12345678]
    popcnt edx, DWORD PTR [r12]
    lzcnt r12, QWORD PTR [rcx+0x8]
    lzcnt r12, QWORD PTR [rsi+rdi*4]
    lzcnt r12, QWORD PTR [r13]
h_r3_w0:
    cmp DWORD PTR [r13], esi
    cmp DWORD PTR [rdi+r12*1+0x7f], esi
    cmp DWORD PTR [r9+rbp*8-0x12345678], esi
    cmp r11, QWORD PTR [r8+r9*8+0x10]
    cmp r11, QWORD PTR [rbp+0x10]
    cmp r11, QWORD PTR [rax]
    test QWORD PTR [r12], rdx
    test QWORD PTR [r15+rax*2-0x4], rdx
    test QWORD PTR [r10+r14*2], rdx
    cmp BYTE PTR [rdx-0x80], ch
    cmp BYTE PTR [rbp+0x10], ch
    cmp BYTE PTR [rax], ch
    test BYTE PTR [rbp+0x10], sil
    test BYTE PTR [r11-0x81], sil
    test BYTE PTR [rax], sil
h_r1_w0:
    movsxd rdx, DWORD PTR [r15+rax*2-0x4]
    movsxd rdx, DWORD PTR [r10+r14*2]
    movsxd rdx, DWORD PTR [rcx+0x8]
    imul edx, DWORD PTR [rdi+r12*1+0x7f], 0x5
    imul edx, DWORD PTR [r9+rbp*8-0x12345678], 0x5
    imul edx, DWORD PTR [rdx-0x80], 0x5
    imul r14, QWORD PTR [r11-0x81], 0x1000
    imul r14, QWORD PTR [rax], 0x1000
    imul r14, QWORD PTR [rbx+0x12345678], 0x1000
    mov rdx, QWORD PTR [r10+r14*2]
    mov rdx, QWORD PTR [rcx+0x8]
    mov rdx, QWORD PTR [rsi+rdi*4]
    mov r15d, DWORD PTR [r9+rbp*8-0x12345678]
    mov r15d, DWORD PTR [rdx-0x80]
    mov r15d, DWORD PTR [r8+r9*8+0x10]
    movzx edx, BYTE PTR [rax]
    movzx edx, BYTE PTR [rbx+0x12345678]
    movzx edx, BYTE PTR [r12]
    movsx r8, WORD PTR [rcx+0x8]
    movsx r8, WORD PTR [rsi+rdi*4]
    movsx r8, WORD PTR [r13]
    movzx esi, WORD PTR [rdx-0x80]
    movzx esi, WORD PTR [r8+r9*8+0x10]
    movzx esi, WORD PTR [rbp+0x10]
    cvttss2si edx, DWORD PTR [rbx+0x12345678]
    cvttss2si edx, DWORD PTR [r12]
    cvttss2si edx, DWORD PTR [r15+rax*2-0x4]
    cvtsd2si r9, QWORD PTR [rsi+rdi*4]
    cvtsd2si r9, QWORD PTR [r13]
    cvtsd2si r9, QWORD PTR [rdi+r12*1+0x7f]
h_r2_w0:
    mov dl, BYTE PTR [r8+r9*8+0x10]
    mov dl, BYTE PTR [rbp+0x10]
    mov dl, BYTE PTR [r11-0x81]
    mov bh, BYTE PTR [rcx+0x8]
    mov bh, BYTE PTR [rsi+rdi*4]
    mov bh, BYTE PTR [rdx-0x80]
    mov si, WORD PTR [r13]
    mov si, WORD PTR [rdi+r12*1+0x7f]
    mov si, WORD PTR [r9+rbp*8-0x12345678]
    movzx dx, BYTE PTR [rbp+0x10]
    movzx dx, BYTE PTR [r11-0x81]
    movzx dx, BYTE PTR [rax]
h_r0_w1:
    add DWORD PTR [r15+rax*2-0x4], 0x5
    add DWORD PTR [r10+r14*2], 0x5
    add DWORD PTR [rcx+0x8], 0x5
    sub QWORD PTR [rdi+r12*1+0x7f], 0x12345
    sub QWORD PTR [r9+rbp*8-0x12345678], 0x12345
    sub QWORD PTR [rdx-0x80], 0x12345
    and BYTE PTR [r11-0x81], 0x7f
    and BYTE PTR [rax], 0x7f
    and BYTE PTR [rbx+0x12345678], 0x7f
    shl DWORD PTR [rcx+0x8], 1
    shl DWORD PTR [rsi+rdi*4], 1
    shl DWORD PTR [r13], 1
    sar QWORD PTR [rdx-0x80], 0x3
    sar QWORD PTR [r8+r9*8+0x10], 0x3
    sar QWORD PTR [rbp+0x10], 0x3
    rol BYTE PTR [rbx+0x12345678], cl
    rol BYTE PTR [r12], cl
    rol BYTE PTR [r15+rax*2-0x4], cl
    shr QWORD PTR [rsi+rdi*4], cl
    shr QWORD PTR [r13], cl
    shr QWORD PTR [rdi+r12*1+0x7f], cl
    mov DWORD PTR [r8+r9*8+0x10], 0x7
    mov DWORD PTR [rbp+0x10], 0x7
    mov DWORD PTR [r11-0x81], 0x7
    mov BYTE PTR [r12], 0x1
    mov BYTE PTR [r15+rax*2-0x4], 0x1
    mov BYTE PTR [r10+r14*2], 0x1
    mov QWORD PTR [r13], -0x1
    mov QWORD PTR [rdi+r12*1+0x7f], -0x1
    mov QWORD PTR [r9+rbp*8-0x12345678], -0x1
    not DWORD PTR [rbp+0x10]
    not DWORD PTR [r11-0x81]
    not DWORD PTR [rax]
    neg QWORD PTR [r15+rax*2-0x4]
    neg QWORD PTR [r10+r14*2]
    neg QWORD PTR [rcx+0x8]
    inc BYTE PTR [rdi+r12*1+0x7f]
    inc BYTE PTR [r9+rbp*8-0x12345678]
    inc BYTE PTR [rdx-0x80]
    dec DWORD PTR [r11-0x81]
    dec DWORD PTR [rax]
    dec DWORD PTR [rbx+0x12345678]
    sete BYTE PTR [r10+r14*2]
    sete BYTE PTR [rcx+0x8]
    sete BYTE PTR [rsi+rdi*4]
    setg BYTE PTR [r9+rbp*8-0x12345678]
    setg BYTE PTR [rdx-0x80]
    setg BYTE PTR [r8+r9*8+0x10]
    bts DWORD PTR [rax], 0x3
    bts DWORD PTR [rbx+0x12345678], 0x3
    bts DWORD PTR [r12], 0x3
    lock add DWORD PTR [rdx-0x80], 0x1
    lock add DWORD PTR [r8+r9*8+0x10], 0x1
    lock add DWORD PTR [rbp+0x10], 0x1
    lock inc QWORD PTR [rbx+0x12345678]
    lock inc QWORD PTR [r12]
    lock inc QWORD PTR [r15+rax*2-0x4]
    cmpxchg16b OWORD PTR [rsi+rdi*4]
    cmpxchg16b OWORD PTR [r13]
    cmpxchg16b OWORD PTR [rdi+r12*1+0x7f]
    lock cmpxchg8b QWORD PTR [r8+r9*8+0x10]
    lock cmpxchg8b QWORD PTR [rbp+0x10]
    lock cmpxchg8b QWORD PTR [r11-0x81]
h_r0_w0:
    cmp DWORD PTR [r10+r14*2], 0x5
    cmp DWORD PTR [rcx+0x8], 0x5
    cmp DWORD PTR [rsi+rdi*4], 0x5
    cmp BYTE PTR [r9+rbp*8-0x12345678], 0x1
    cmp BYTE PTR [rdx-0x80], 0x1
    cmp BYTE PTR [r8+r9*8+0x10], 0x1
    test DWORD PTR [rax], 0x100
    test DWORD PTR [rbx+0x12345678], 0x100
    test DWORD PTR [r12], 0x100
    bt QWORD PTR [rcx+0x8], 0x3f
    bt QWORD PTR [rsi+rdi*4], 0x3f
    bt QWORD PTR [r13], 0x3f
    fld DWORD PTR [r12]
    fld DWORD PTR [r15+rax*2-0x4]
    fld DWORD PTR [r10+r14*2]
    fstp QWORD PTR [r13]
    fstp QWORD PTR [rdi+r12*1+0x7f]
    fstp QWORD PTR [r9+rbp*8-0x12345678]
    fild WORD PTR [rbp+0x10]
    fild WORD PTR [r11-0x81]
    fild WORD PTR [rax]
    fnstsw WORD PTR [r15+rax*2-0x4]
    fnstsw WORD PTR [r10+r14*2]
    fnstsw WORD PTR [rcx+0x8]
    movups xmm0, XMMWORD PTR [rdi+r12*1+0x7f]
    movups xmm0, XMMWORD PTR [r9+rbp*8-0x12345678]
    movups xmm0, XMMWORD PTR [rdx-0x80]
    movaps XMMWORD PTR [r11-0x81], xmm9
    movaps XMMWORD PTR [rax], xmm9
    movaps XMMWORD PTR [rbx+0x12345678], xmm9
    movss xmm3, DWORD PTR [r10+r14*2]
    movss xmm3, DWORD PTR [rcx+0x8]
    movss xmm3, DWORD PTR [rsi+rdi*4]
    paddd xmm1, XMMWORD PTR [r9+rbp*8-0x12345678]
    paddd xmm1, XMMWORD PTR [rdx-0x80]
    paddd xmm1, XMMWORD PTR [r8+r9*8+0x10]
    movq xmm2, QWORD PTR [rax]
    movq xmm2, QWORD PTR [rbx+0x12345678]
    movq xmm2, QWORD PTR [r12]
    ucomiss xmm0, DWORD PTR [rcx+0x8]
    ucomiss xmm0, DWORD PTR [rsi+rdi*4]
    ucomiss xmm0, DWORD PTR [r13]
    pshufb xmm0, XMMWORD PTR [rdx-0x80]
    pshufb xmm0, XMMWORD PTR [r8+r9*8+0x10]
    pshufb xmm0, XMMWORD PTR [rbp+0x10]
    pinsrd xmm0, DWORD PTR [rbx+0x12345678], 0x1
    pinsrd xmm0, DWORD PTR [r12], 0x1
    pinsrd xmm0, DWORD PTR [r15+rax*2-0x4], 0x1
    pmovzxbw xmm4, QWORD PTR [rsi+rdi*4]
    pmovzxbw xmm4, QWORD PTR [r13]
    pmovzxbw xmm4, QWORD PTR [rdi+r12*1+0x7f]
    vmovups ymm0, YMMWORD PTR [r8+r9*8+0x10]
    vmovups ymm0, YMMWORD PTR [rbp+0x10]
    vmovups ymm0, YMMWORD PTR [r11-0x81]
    vaddps xmm1, xmm2, XMMWORD PTR [r12]
    vaddps xmm1, xmm2, XMMWORD PTR [r15+rax*2-0x4]
    vaddps xmm1, xmm2, XMMWORD PTR [r10+r14*2]
    vmovdqu xmm12, XMMWORD PTR [r13]
    vmovdqu xmm12, XMMWORD PTR [rdi+r12*1+0x7f]
    vmovdqu xmm12, XMMWORD PTR [r9+rbp*8-0x12345678]
    vfmadd231ps ymm1, ymm2, YMMWORD PTR [rbp+0x10]
    vfmadd231ps ymm1, ymm2, YMMWORD PTR [r11-0x81]
    vfmadd231ps ymm1, ymm2, YMMWORD PTR [rax]
    vpermq ymm0, YMMWORD PTR [r15+rax*2-0x4], 0x1b
    vpermq ymm0, YMMWORD PTR [r10+r14*2], 0x1b
    vpermq ymm0, YMMWORD PTR [rcx+0x8], 0x1b
    vbroadcastss ymm0, DWORD PTR [rdi+r12*1+0x7f]
    vbroadcastss ymm0, DWORD PTR [r9+rbp*8-0x12345678]
    vbroadcastss ymm0, DWORD PTR [rdx-0x80]
    vmovdqu64 zmm0, ZMMWORD PTR [r11-0x81]
    vmovdqu64 zmm0, ZMMWORD PTR [rax]
    vmovdqu64 zmm0, ZMMWORD PTR [rbx+0x12345678]
    vaddps zmm1, zmm2, ZMMWORD PTR [r10+r14*2]
    vaddps zmm1, zmm2, ZMMWORD PTR [rcx+0x8]
    vaddps zmm1, zmm2, ZMMWORD PTR [rsi+rdi*4]
h_r5_w1:
    mov QWORD PTR [r9+rbp*8-0x12345678], rdx
    mov QWORD PTR [rdx-0x80], rdx
    mov QWORD PTR [r8+r9*8+0x10], rdx
    mov BYTE PTR [rax], dh
    mov BYTE PTR [rbx+0x12345678], dh
    mov BYTE PTR [rcx+0x8], dh
    mov WORD PTR [rcx+0x8], r13w
    mov WORD PTR [rsi+rdi*4], r13w
    mov WORD PTR [r13], r13w
    lock cmpxchg DWORD PTR [rdx-0x80], edx
    lock cmpxchg DWORD PTR [r8+r9*8+0x10], edx
    lock cmpxchg DWORD PTR [rbp+0x10], edx
    cmpxchg BYTE PTR [rbx+0x12345678], bl
    cmpxchg BYTE PTR [r12], bl
    cmpxchg BYTE PTR [r15+rax*2-0x4], bl
    movnti DWORD PTR [rsi+rdi*4], edx
    movnti DWORD PTR [r13], edx
    movnti DWORD PTR [rdi+r12*1+0x7f], edx
h_r2_w1:
    xchg BYTE PTR [r8+r9*8+0x10], dl
    xchg BYTE PTR [rbp+0x10], dl
    xchg BYTE PTR [r11-0x81], dl
    lock xadd BYTE PTR [r12], dl
    lock xadd BYTE PTR [r15+rax*2-0x4], dl
    lock xadd BYTE PTR [r10+r14*2], dl
    xadd WORD PTR [r13], dx
    xadd WORD PTR [rdi+r12*1+0x7f], dx
    xadd WORD PTR [r9+rbp*8-0x12345678], dx
h_r1_w1:
    xchg QWORD PTR [rbp+0x10], rdx
    xchg QWORD PTR [r11-0x81], rdx
    xchg QWORD PTR [rax], rdx
    lock xadd DWORD PTR [r15+rax*2-0x4], edx
    lock xadd DWORD PTR [r10+r14*2], edx
    lock xadd DWORD PTR [rcx+0x8], edx
h_r1_w0_same:
    mov rax, QWORD PTR [rax+0x8]
    mov r12d, DWORD PTR [r12+rbx*2]
    movzx ecx, BYTE PTR [rcx]
h_r5_w1_same:
    mov QWORD PTR [rax], rax
    mov DWORD PTR [r9+0x10], r9d
refused:
    mov ecx, DWORD PTR [rsp+0x8]
    mov rax, QWORD PTR [rsp+rcx*2]
    mov rax, QWORD PTR [rip+0x10]
    mov rax, QWORD PTR fs:[rcx]
    mov rax, QWORD PTR gs:[rcx+0x8]
    mov eax, DWORD PTR es:[rcx]
    mov eax, DWORD PTR cs:[rcx]
    mov eax, DWORD PTR ss:[rdx]
    mov eax, DWORD PTR [ecx]
    mov rax, QWORD PTR [rcx*4+0x10]
    mov rax, QWORD PTR ds:0x1000
    add QWORD PTR [rax], rax
    add rcx, QWORD PTR [rcx+0x8]
    cmp edx, DWORD PTR [rdx]
    mov ax, WORD PTR [rax]
    mov ah, BYTE PTR [rax]
    mov al, BYTE PTR [rax]
    movzx ax, BYTE PTR [rax]
    xadd WORD PTR [rax], ax
    xchg BYTE PTR [rbx], bh
    shl DWORD PTR [rcx], cl
    cmpxchg DWORD PTR [rax], edx
    cmpxchg16b OWORD PTR [rbx]
    cmpxchg8b QWORD PTR [rdx+0x8]
    mov DWORD PTR [rax+rax*2], ecx
    lea rax, [rcx+0x8]
    push QWORD PTR [rax]
    call QWORD PTR [rax]
    jmp QWORD PTR [rcx]
    fldcw WORD PTR [rax]
    fldenv [rax]
    frstor [rax]
    cvttps2pi mm0, QWORD PTR [rax]
    movbe eax, DWORD PTR [rcx]
    crc32 eax, DWORD PTR [rcx]
    vpgatherdd xmm0, DWORD PTR [rax+xmm1*4], xmm2
    pcmpestri xmm0, XMMWORD PTR [rcx], 0x1
    rorx eax, DWORD PTR [rcx], 0x3
    mov rax, rcx
    add eax, 0x5
    nop DWORD PTR [rax]
    prefetcht0 BYTE PTR [rax]
    movsb
    inc DWORD PTR [rsp]
    jmp 0x0
    .byte 0xc1, 0x30, 0x01           # shl DWORD PTR [rax], 1 written as /6
    .byte 0xf0, 0x3b, 0x01           # lock cmp eax, DWORD PTR [rcx]
    .byte 0xf0, 0x8b, 0x01           # lock mov eax, DWORD PTR [rcx]
    .byte 0x3e, 0x8b, 0x01           # ds mov eax, DWORD PTR [rcx]
end:
