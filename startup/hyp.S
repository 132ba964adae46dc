/* HYP mode support: a known HYP configuration with a minimal vector table,
 * and the one hypervisor call the start-up code makes from supervisor mode
 * (request 0: move the HYP vector base). No stack anywhere here. */

#include "platform/arm/sysreg_asm.h"
#include "startup/asm_macros.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt
	.object_arch armv6t2	/* run only on cores that start in HYP mode */

	.section .text.kestu.5_hyp, "ax", %progbits

/* prepare_hyp_mode: returns at once unless in HYP mode; there it sets the
 * HYP vector base to hyp_trap_vectors, clears every HYP trap and HYP's MMU,
 * gives the guest the real IDs and enables the GIC system registers where
 * they exist. Uses r4 and r7 only (r4 holds the mode field outside HYP). */
FUNC(prepare_hyp_mode)
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	cmp	r4, #PSR_MODE_HYP
	movne	pc, lr
	adr	r4, hyp_trap_vectors
	write_hvbar r4
	mov	r4, #0
	write_hcr r4			/* no traps, no stage 2, no routing */
	write_hcptr r4			/* no coprocessor or trace traps */
	write_hstr r4			/* no CP15 traps */
	write_hsctlr r4			/* HYP MMU, caches, alignment off; ARM state */
	read_hdcr r4
	and	r4, r4, #HDCR_HPMN	/* keep HPMN, clear every trap and enable */
	write_hdcr r4
	read_sctlr r4
	orr	r4, r4, #SCTLR_CP15BEN
	bic	r4, r4, #(SCTLR_ITD | SCTLR_SED)
	bic	r4, r4, #(SCTLR_WXN | SCTLR_UWXN)
	write_sctlr r4
	read_midr r4
	write_vpidr r4
	read_mpidr r4
	write_vmpidr r4
	read_id_pfr1 r4
	tst	r4, #ID_PFR1_GIC	/* GIC system-register interface? */
	moveq	pc, lr
	read_icc_hsre r4
	orr	r4, r4, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	write_icc_hsre r4
	isb
	read_icc_hsre r4
	tst	r4, #ICC_HSRE_SRE	/* did SRE stick? */
	moveq	pc, lr
	mov	r7, #0
	write_ich_hcr r7
	mov	pc, lr
ENDFUNC(prepare_hyp_mode)

/* hyp_call_handler: request 0 (r0) with the new HYP vector base in r1. */
FUNC(hyp_call_handler)
	write_hvbar r1
	mov	r0, #0
	eret
ENDFUNC(hyp_call_handler)

/* request_hyp_vector_base: r0 the new HYP vector base. From supervisor mode
 * returns with r0 = 0, r1 = the base; from HYP mode the call is taken at
 * offset 0x08 of the current table. */
FUNC(request_hyp_vector_base)
	mov	r1, r0
	mov	r0, #0
	hvc	#0
	mov	pc, lr
ENDFUNC(request_hyp_vector_base)

/* hyp_trap_vectors: serves the hypervisor call from supervisor mode;
 * every other slot spins. */
	.balign	32
FUNC(hyp_trap_vectors)
	hyp_vector_table ., hyp_call_handler
ENDFUNC(hyp_trap_vectors)
