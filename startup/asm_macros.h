/* Helpers for the start-up code's assembly (included by .S files).
 *
 * FUNC/ENDFUNC wrap a routine so that a debugger and nm see its type and
 * size; DATA/ENDDATA the same for a table in the code. */
#ifndef KESTU_STARTUP_ASM_MACROS_H
#define KESTU_STARTUP_ASM_MACROS_H

#define FUNC(name) .globl name ; .type name, %function ; name:
#define ENDFUNC(name) .size name, . - name
#define DATA(name) .globl name ; .type name, %object ; name:
#define ENDDATA(name) .size name, . - name

/* Mode field values of the program status register. */
#define PSR_MODE_MASK 0x1f
#define PSR_MODE_SVC 0x13
#define PSR_MODE_HYP 0x1a
#define PSR_A_BIT 0x100
#define PSR_SVC_MASKED 0xd3 /* supervisor mode, IRQ and FIQ masked */

/* Control register bits (SCTLR, and HSCTLR in HYP mode). */
#define SCTLR_M 0x1          /* MMU or protection unit enable */
#define SCTLR_A 0x2          /* alignment fault checking */
#define SCTLR_C 0x4          /* data or unified cache enable */
#define SCTLR_CP15BEN 0x20   /* CP15 barrier operations enabled */
#define SCTLR_TE 0x40000000  /* exceptions taken in Thumb state */

/* Bit 0 of the kernel destination in r4: the caches are still off and go on
 * after the zero-initialised data is cleared. */
#define DEFERRED_CACHE_BIT 1

#ifdef __ASSEMBLER__
/* An eight-slot HYP vector table: the HVC slot taken in HYP mode and the HYP
 * trap slot (an HVC from another mode) branch to the given targets ("." to
 * spin); every other slot spins, so an unexpected exception stops there. */
	.macro	hyp_vector_table hvc_in_hyp, hyp_trap
	b	.		/* 0x00 not used in HYP mode */
	b	.		/* 0x04 undefined instruction */
	b	\hvc_in_hyp	/* 0x08 HVC executed in HYP mode */
	b	.		/* 0x0c prefetch abort */
	b	.		/* 0x10 data abort */
	b	\hyp_trap	/* 0x14 HYP trap: HVC from another mode */
	b	.		/* 0x18 IRQ */
	b	.		/* 0x1c FIQ */
	.endm
#endif

#endif
