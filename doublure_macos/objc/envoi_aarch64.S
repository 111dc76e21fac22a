/* objc_msgSend and objc_msgSendSuper for AArch64 (AAPCS64): look the implementation up in
 * C++, then branch to it with every argument register (x0-x7, q0-q7, and x8, the address of a
 * result returned in memory) and the caller's stack as they came in. A structure result goes
 * through x8, so this ABI needs no objc_msgSend_stret. */

#if defined(__aarch64__)

        .text

/* Frame: x29, x30, then x0-x8 and q0-q7; 224 bytes keep sp on 16. */
.macro SAUVER
        stp     x29, x30, [sp, #-224]!
        .cfi_def_cfa_offset 224
        .cfi_offset x29, -224
        .cfi_offset x30, -216
        mov     x29, sp
        stp     x0, x1, [sp, #16]
        stp     x2, x3, [sp, #32]
        stp     x4, x5, [sp, #48]
        stp     x6, x7, [sp, #64]
        str     x8, [sp, #80]
        stp     q0, q1, [sp, #96]
        stp     q2, q3, [sp, #128]
        stp     q4, q5, [sp, #160]
        stp     q6, q7, [sp, #192]
.endm

/* Restores them, takes the frame down and branches to the implementation held in x16 (the
 * intra-procedure scratch register, which no argument uses). */
.macro RESTAURER_ET_SAUTER
        ldp     q0, q1, [sp, #96]
        ldp     q2, q3, [sp, #128]
        ldp     q4, q5, [sp, #160]
        ldp     q6, q7, [sp, #192]
        ldr     x8, [sp, #80]
        ldp     x6, x7, [sp, #64]
        ldp     x4, x5, [sp, #48]
        ldp     x2, x3, [sp, #32]
        ldp     x0, x1, [sp, #16]
        ldp     x29, x30, [sp], #224
        .cfi_def_cfa_offset 0
        .cfi_restore x29
        .cfi_restore x30
        br      x16
.endm

/* A message to nil: integer, pointer and floating results (up to four-member aggregates)
 * read as zero. */
.macro NUL
        mov     x0, #0
        mov     x1, #0
        movi    d0, #0
        movi    d1, #0
        movi    d2, #0
        movi    d3, #0
        ret
.endm

/* id objc_msgSend(id self, SEL op, ...) */
        .globl  objc_msgSend
        .type   objc_msgSend, %function
        .p2align 4
objc_msgSend:
        .cfi_startproc
        hint    #34                        /* bti c */
        cbz     x0, 1f
        SAUVER
        bl      doublure_objc_imp          /* (self, op) are already in x0, x1 */
        mov     x16, x0
        RESTAURER_ET_SAUTER
1:      NUL
        .cfi_endproc
        .size   objc_msgSend, .-objc_msgSend

/* id objc_msgSendSuper(struct objc_super* super, SEL op, ...): looked up from
 * super->super_class, called with super->receiver as self. */
        .globl  objc_msgSendSuper
        .type   objc_msgSendSuper, %function
        .p2align 4
objc_msgSendSuper:
        .cfi_startproc
        hint    #34
        ldr     x16, [x0]
        cbz     x16, 1f
        SAUVER
        bl      doublure_objc_imp_super    /* (super, op) */
        mov     x16, x0
        ldr     x0, [sp, #16]
        ldr     x0, [x0]                   /* super->receiver becomes self */
        str     x0, [sp, #16]
        RESTAURER_ET_SAUTER
1:      NUL
        .cfi_endproc
        .size   objc_msgSendSuper, .-objc_msgSendSuper

#elif !defined(__x86_64__)
#error "objc_msgSend of the stand-in exists for x86-64 and AArch64 only"
#endif

        .section .note.GNU-stack,"",%progbits
