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

/* The program status and control register fields (PSR_MODE_HYP, SCTLR_M,
 * ...) are platform/arm/sysreg_fields.h's, through sysreg_asm.h. */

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
