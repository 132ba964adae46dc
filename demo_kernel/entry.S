/* Entry of the demo kernel.
 *
 * The boot image jumps to the first byte, in ARM state, with r0 = 0,
 * r1 = machine number, r2 = boot data. Everything the report states about the
 * entry is taken here, before any other instruction could change it: the three
 * registers, the CPSR, SCTLR (and HSCTLR and HVBAR in HYP mode), and the
 * generic timer's virtual count when the core has one. Then the code sets a
 * stack above its own end and calls demo_main with that record.
 *
 * The kernel is position independent (it runs wherever RAM starts) and never
 * turns on the MMU. */
#include "platform/arm/sysreg_asm.h"
#include "demo_kernel/demo_layout.h"

	.syntax unified
	.arm
	.section .text.entry, "ax", %progbits
	.global _start
	.type _start, %function
_start:
	b	demo_entry                      @ 0x00: first instruction
	.word	DEMO_KERNEL_MAGIC               @ 0x04: tells the report where this kernel came from
	.word	__demo_image_size               @ 0x08: bytes of the kernel image (the raw file)
	.word	0                               @ 0x0c: CRC-32 of bytes 0x10 to the end, set after the link

/* In:  r0, r1, r2 as the boot image passed them.
 * Out: never returns. */
demo_entry:
	mov	r4, r0                          @ keep the entry registers
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	read_sctlr r8
	mov	r9, #0                          @ counter low, high, and "has counter"
	mov	r10, #0
	mov	r11, #0
	read_midr r0
	ubfx	r0, r0, #16, #4                 @ architecture field: 0xf = CPUID scheme
	cmp	r0, #0xf
	bne	1f
	read_id_pfr1 r0
	ubfx	r0, r0, #16, #4                 @ generic timer field
	cmp	r0, #0
	beq	1f
	write_cp15isb r0                        @ no earlier read of the count
	read_cntvct r9, r10
	mov	r11, #1
1:	adr	r12, _start                     @ where this kernel runs
	ldr	r0, .Lstack_top_offset
.Lstack_pc:
	add	sp, pc, r0                      @ sp := the stack top, relative to here
	mov	r0, #0                          @ HSCTLR and HVBAR: 0 outside HYP mode
	mov	r1, #0
	and	r2, r7, #PSR_MODE_MASK
	cmp	r2, #PSR_MODE_HYP
	bne	2f
	read_hsctlr r0
	read_hvbar r1
2:	push	{r0, r1}                        @ entry_record from its end down
	push	{r9, r10, r11, r12}
	push	{r4, r5, r6, r7, r8}
	mov	r0, sp
	bl	demo_main
3:	b	3b
.Lstack_top_offset:
	.word	__demo_stack_top - (.Lstack_pc + 8)
	.size _start, . - _start
