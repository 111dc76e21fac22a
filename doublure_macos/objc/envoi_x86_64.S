/* objc_msgSend and its siblings for x86-64 (System V): look the implementation up in C++, then
 * jump to it with every argument register and the caller's stack as they came in, so that a
 * caller may cast the trampoline to any typed function pointer, arguments passed in memory
 * (CMTime by value) and variadic calls included. */

#if defined(__x86_64__)

        .text

/* Saves the argument registers (rdi, rsi, rdx, rcx, r8, r9, rax for variadic callers,
 * xmm0-7) in a frame that keeps the stack aligned on 16 bytes for the call. */
.macro SAUVER
        pushq   %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        movq    %rsp, %rbp
        .cfi_def_cfa_register %rbp
        subq    $192, %rsp
        movdqa  %xmm0, 0(%rsp)
        movdqa  %xmm1, 16(%rsp)
        movdqa  %xmm2, 32(%rsp)
        movdqa  %xmm3, 48(%rsp)
        movdqa  %xmm4, 64(%rsp)
        movdqa  %xmm5, 80(%rsp)
        movdqa  %xmm6, 96(%rsp)
        movdqa  %xmm7, 112(%rsp)
        movq    %rdi, 128(%rsp)
        movq    %rsi, 136(%rsp)
        movq    %rdx, 144(%rsp)
        movq    %rcx, 152(%rsp)
        movq    %r8, 160(%rsp)
        movq    %r9, 168(%rsp)
        movq    %rax, 176(%rsp)
.endm

/* Restores them, takes the frame down and jumps to the implementation held in r11, which no
 * argument uses. */
.macro RESTAURER_ET_SAUTER
        movq    %rax, %r11
        movdqa  0(%rsp), %xmm0
        movdqa  16(%rsp), %xmm1
        movdqa  32(%rsp), %xmm2
        movdqa  48(%rsp), %xmm3
        movdqa  64(%rsp), %xmm4
        movdqa  80(%rsp), %xmm5
        movdqa  96(%rsp), %xmm6
        movdqa  112(%rsp), %xmm7
        movq    128(%rsp), %rdi
        movq    136(%rsp), %rsi
        movq    144(%rsp), %rdx
        movq    152(%rsp), %rcx
        movq    160(%rsp), %r8
        movq    168(%rsp), %r9
        movq    176(%rsp), %rax
        movq    %rbp, %rsp
        popq    %rbp
        .cfi_def_cfa %rsp, 8
        .cfi_restore %rbp
        jmp     *%r11
.endm

/* id objc_msgSend(id self, SEL op, ...) */
        .globl  objc_msgSend
        .type   objc_msgSend, @function
        .p2align 4
objc_msgSend:
        .cfi_startproc
        endbr64
        testq   %rdi, %rdi
        jz      1f
        SAUVER
        call    doublure_objc_imp          /* (self, op) are already in rdi, rsi */
        RESTAURER_ET_SAUTER
1:      /* a message to nil: every kind of result is zero */
        xorl    %eax, %eax
        xorl    %edx, %edx
        pxor    %xmm0, %xmm0
        pxor    %xmm1, %xmm1
        ret
        .cfi_endproc
        .size   objc_msgSend, .-objc_msgSend

/* void objc_msgSend_stret(void* result, id self, SEL op, ...): a method whose result is a
 * structure returned in memory (larger than 16 bytes, such as CMTime) takes the result's
 * address first, so self and op come one register later, as on Intel Macs. */
        .globl  objc_msgSend_stret
        .type   objc_msgSend_stret, @function
        .p2align 4
objc_msgSend_stret:
        .cfi_startproc
        endbr64
        testq   %rsi, %rsi
        jz      1f
        SAUVER
        movq    %rsi, %rdi
        movq    %rdx, %rsi
        call    doublure_objc_imp
        RESTAURER_ET_SAUTER
1:      movq    %rdi, %rax                 /* a message to nil leaves the result untouched */
        ret
        .cfi_endproc
        .size   objc_msgSend_stret, .-objc_msgSend_stret

/* id objc_msgSendSuper(struct objc_super* super, SEL op, ...): the implementation is looked
 * up from super->super_class and called with super->receiver as self. */
        .globl  objc_msgSendSuper
        .type   objc_msgSendSuper, @function
        .p2align 4
objc_msgSendSuper:
        .cfi_startproc
        endbr64
        movq    (%rdi), %r10
        testq   %r10, %r10
        jz      1f
        SAUVER
        call    doublure_objc_imp_super    /* (super, op) */
        movq    128(%rsp), %rdi
        movq    (%rdi), %rdi               /* super->receiver becomes self */
        movq    %rdi, 128(%rsp)
        RESTAURER_ET_SAUTER
1:      xorl    %eax, %eax
        xorl    %edx, %edx
        pxor    %xmm0, %xmm0
        pxor    %xmm1, %xmm1
        ret
        .cfi_endproc
        .size   objc_msgSendSuper, .-objc_msgSendSuper

#endif

        .section .note.GNU-stack,"",%progbits
