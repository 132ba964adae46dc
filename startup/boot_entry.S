/* Boot-loader entry, self-copy, address fix-up, unpacking and kernel entry,
 * and the continuation that the EFI stub jumps to.
 *
 * State lives in fixed registers from entry to the kernel:
 *   r4  kernel destination; bit 0 (DEFERRED_CACHE_BIT) set while the caches
 *       are still off and must go on after the clear
 *   r7  machine number          r8  boot data address
 *   sp  top of boot_stack       SPSR  the processor state at entry; a mode
 *       field of HYP marks a start in HYP mode
 * The code is position independent: every address comes from the program
 * counter plus a link-time distance (layout_distances below). Nothing here
 * writes a global before apply_load_offset but the stack guard's got_table
 * word, which the RAM-start check needs at its run-time value and which is put
 * back before anything else reads it. The compiled routines called here
 * follow the procedure call standard: r4-r11 and sp survive them. */

#include "platform/arm/sysreg_asm.h"
#include "startup/asm_macros.h"
#include "startup/image_layout.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt
	.object_arch armv6t2	/* v7 instructions run only on cores in HYP mode */

#define PROVISIONAL_RAM_MASK 0xf8000000
#define MACHINE_NUMBER_UEFI 0xffffffff
#define SEMIHOSTING_ENTER_SVC 0x17

/* The words of image_layout_words and the distance words behind it (at the
 * end of this section) each carry a label; a load takes its offset from the
 * label, so the offsets follow the list. Only apply_load_offset's ldm
 * depends on the order of the first five, which the link script checks. */
#define LAYOUT_OFFSET(word) ((word) - image_layout_words)

/* dst := run-time address of the thing at distance word \dist (base \anchor
 * holds the run-time address of image_layout_words). */
	.macro	runtime_address dst, anchor, dist
	ldr	\dst, [\anchor, #LAYOUT_OFFSET(\dist)]
	add	\dst, \dst, \anchor
	.endm

/* One labelled word of the list: \label (global, for the link script's
 * checks) is the word's own address. */
	.macro	layout_word label, value
	.globl	\label
	.type	\label, %object
	.size	\label, 4
\label:	.word	\value
	.endm

/* dst := the 32-bit little-endian word at \addr, read byte by byte (the size
 * word follows the XZ stream directly and need not be aligned). */
	.macro	load_bytewise_word dst, addr, tmp
	ldrb	\dst, [\addr]
	ldrb	\tmp, [\addr, #1]
	orr	\dst, \dst, \tmp, lsl #8
	ldrb	\tmp, [\addr, #2]
	orr	\dst, \dst, \tmp, lsl #16
	ldrb	\tmp, [\addr, #3]
	orr	\dst, \dst, \tmp, lsl #24
	.endm

	.section .text.kestu.1_entry, "ax", %progbits

/* boot_entry: from the header's branch at offset 0x20.
 * In:  r1 machine number, r2 boot data address; ARM state, any mode.
 * Out: never returns. */
FUNC(boot_entry)
	mrs	r9, cpsr		/* the state at entry, until it reaches the SPSR */
	bl	prepare_hyp_mode	/* only acts in HYP mode; uses r4 and r7 */
	mov	r7, r1			/* machine number */
	mov	r8, r2			/* boot data address */

	tst	r9, #3			/* user mode (mode field 0b10000)? */
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	0x123456		/* semihosting: ask the debug monitor for supervisor mode */
1:
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_MASKED	/* supervisor mode, IRQ and FIQ masked */
	mrs	r1, cpsr
	and	r1, r1, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_HYP
	bne	2f
	orr	r0, r0, #PSR_A		/* leave HYP mode through an exception return */
	msr	spsr_cxsf, r0		/* SPSR_hyp */
	adr	r1, 3f
	msr	elr_hyp, r1
	eret
2:	msr	cpsr_c, r0
3:	msr	spsr_cxsf, r9		/* from here the SPSR tells a start in HYP mode */

	/* Kernel destination: the RAM start from the boot device tree, or the
	 * provisional start (this code's 128 MiB boundary), plus 0x8000. */
	adr	r11, image_layout_words
	runtime_address sp, r11, distance_stack_top

	/* The RAM-start check calls libfdt, built with stack protection: it
	 * reads __stack_chk_guard through got_table, which holds link-time
	 * addresses until apply_load_offset. For the call, that one word holds
	 * the guard's run-time address; afterwards its link-time value is put
	 * back, so the fix-up finds every word as linked. */
	ldr	r5, [r11, #LAYOUT_OFFSET(link_stack_guard)]	/* the guard's link address */
	mov	r0, r5
	runtime_address r1, r11, distance_stack_guard
	bl	replace_got_word	/* the run-time address, for the check */
	mov	r6, r0			/* the guard's got_table word, or 0 */
	mov	r0, pc
	and	r0, r0, #PROVISIONAL_RAM_MASK	/* provisional_ram_start */
	mov	r1, r8
	bl	find_ram_start_in_device_tree
	cmp	r6, #0
	strne	r5, [r6]		/* the link-time value again */
	add	r4, r0, #KERNEL_DEST_OFFSET

	/* Caches now, or after the clear when the kernel destination lies above
	 * this code and less than 1 MiB + 16 KiB (less 8) above the end of the
	 * zero-initialised data: the page table below the destination would
	 * then fall on code, data, stack or heap still to be used. */
	adr	r11, image_layout_words
	mov	r0, pc			/* the execution address */
	cmp	r0, r4
	bhs	6f
	runtime_address r1, r11, distance_defer_bound
	cmp	r4, r1
	bhs	6f
	orr	r4, r4, #DEFERRED_CACHE_BIT
	b	check_overlap_and_relocate
6:	bl	enable_caches
ENDFUNC(boot_entry)

/* check_overlap_and_relocate: when the kernel's unpacked image would
 * overwrite the code still to run, copy the image above the kernel's end and
 * restart here in the copy. Also the restart point in a copy.
 * In: r4, r7, r8, SPSR. */
FUNC(check_overlap_and_relocate)
	adr	r11, image_layout_words
	runtime_address sp, r11, distance_stack_top
	runtime_address r6, r11, distance_data_end		/* end of the initialised data */
	runtime_address r0, r11, distance_size_word
	load_bytewise_word r9, r0, r1			/* the kernel's unpacked size */
	add	r10, sp, #BOOT_HEAP_SIZE + PAGE_TABLE_SIZE	/* heap end plus the page table */
	cmp	r4, r10
	bhs	apply_load_offset	/* the kernel lies above the heap and its table */
	add	r0, r4, r9
	adr	r1, apply_load_offset
	cmp	r0, r1
	bls	apply_load_offset	/* the kernel ends below the code still needed */

	/* The copy: [r5, r5 + length) to [r10, r10 + length), r5 the 32-byte
	 * block holding this routine's start, length (r6 - r5) rounded up to 32. */
	add	r10, r4, r9
	add	r10, r10, #COPY_SLACK
	bic	r10, r10, #0xff		/* destination: kernel end + 0x900, down to 256 */
	adr	r5, check_overlap_and_relocate
	bic	r5, r5, #31		/* source start */
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	7f
	runtime_address r0, r11, distance_hyp_trap_vectors
	sub	r0, r0, r5
	add	r0, r0, r10		/* the copy's hyp_trap_vectors */
	bl	request_hyp_vector_base
7:	sub	r6, r6, r5
	add	r6, r6, #31
	bic	r6, r6, #31		/* length */
	add	r11, r5, r6		/* source pointer, from the top */
	add	r12, r10, r6		/* destination pointer, from the top */
8:	ldmdb	r11!, {r0-r3, r6, r9, r10, lr}	/* 32 bytes below the source pointer */
	stmdb	r12!, {r0-r3, r6, r9, r10, lr}	/* stored below the destination pointer */
	cmp	r11, r5			/* until the source start is reached; */
	bhi	8b			/* downwards: the destination lies above */
	sub	r6, r12, r5		/* r12 is the destination: r6 the displacement */
	mov	r0, r12
	add	r1, sp, r6		/* the copy's stack top */
	bl	clean_caches_range	/* the copy, its data and stack reach memory */
	adr	r0, check_overlap_and_relocate
	add	r0, r0, r6
	mov	pc, r0			/* restart in the copy */
ENDFUNC(check_overlap_and_relocate)

/* apply_load_offset: add the load offset to got_table; the continuation from
 * the EFI stub joins here. In: r4, r7, r8, sp, SPSR.
 * Out (to decompress_and_enter_kernel): r2, r3 the zero-initialised data's
 * run-time start and end. */
FUNC(apply_load_offset)
	adr	r0, image_layout_words
	ldmia	r0, {r1, r2, r3, r9, r10}	/* link-time: self, data start/end, table start/end */
	subs	r0, r0, r1		/* load offset */
	beq	decompress_and_enter_kernel	/* at the link address: nothing to add */
	add	r2, r2, r0
	add	r3, r3, r0
	add	r9, r9, r0
	add	r10, r10, r0
	b	2f
1:	ldr	r1, [r9]		/* one address of the table */
	add	r1, r1, r0		/* plus the load offset */
	str	r1, [r9], #4
2:	cmp	r9, r10
	blo	1b
ENDFUNC(apply_load_offset)

/* decompress_and_enter_kernel: clear the zero-initialised data, switch the
 * caches on if that was deferred, unpack, clean, switch off, enter. */
FUNC(decompress_and_enter_kernel)
	mov	r0, #0
	mov	r1, #0
	mov	r5, #0
	mov	r6, #0
1:	stmia	r2!, {r0, r1, r5, r6}	/* 16 zero bytes; the last step may run */
	cmp	r2, r3			/* into the bottom of boot_stack, unused */
	blo	1b

	tst	r4, #DEFERRED_CACHE_BIT
	beq	2f
	bic	r4, r4, #DEFERRED_CACHE_BIT
	bl	enable_caches
2:
	mov	r0, r4			/* kernel destination */
	mov	r1, sp			/* heap start: the stack top */
	add	r2, sp, #BOOT_HEAP_SIZE	/* heap end */
	bl	decompress_payload	/* returns 0, or halts */

	adr	r11, image_layout_words
	runtime_address r0, r11, distance_size_word
	load_bytewise_word r1, r0, r2
	add	r1, r4, r1		/* end of the unpacked kernel */
	mov	r0, r4
	bl	clean_caches_range
	bl	disable_caches

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	jump_to_kernel
	/* Started in HYP mode: enter the kernel there, through the vector
	 * table whose HYP-trap slot branches to jump_to_kernel. */
	adr	r11, image_layout_words
	runtime_address r0, r11, distance_kernel_entry_vectors
	bl	request_hyp_vector_base
	hvc	#0
3:	b	3b			/* only if the HYP vectors did not take the call */
ENDFUNC(decompress_and_enter_kernel)

/* replace_got_word: the first got_table word that holds r0 gets r1 instead.
 * For the stack guard's word, which libfdt reads before the address fix-up
 * (in the RAM-start check and in the EFI stub's device-tree work) and which
 * must hold its link-time value again when the fix-up runs.
 * In:  r0 the value sought, r1 its replacement.
 * Out: r0 the word's address, or 0 when no word holds the value.
 * Clobbers r1-r3, r12 and the flags: the procedure call standard's scratch
 * registers, so the EFI stub calls it as a C routine; keeps r4-r11, sp; no
 * stack. Position independent, and right at any load address before the
 * fix-up or after it (image_layout_words itself is never fixed up). */
FUNC(replace_got_word)
	adr	r12, image_layout_words
	ldr	r2, [r12]		/* image_layout_words' own link address */
	sub	r2, r12, r2		/* load offset */
	ldr	r3, [r12, #LAYOUT_OFFSET(layout_got_start)]
	ldr	r12, [r12, #LAYOUT_OFFSET(layout_got_end)]
	add	r3, r3, r2		/* run-time bounds of got_table: r3 .. r12 */
	add	r12, r12, r2
1:	cmp	r3, r12
	movhs	r0, #0			/* the end: no word holds r0 */
	bxhs	lr
	ldr	r2, [r3], #4		/* the next word */
	cmp	r2, r0
	bne	1b
	str	r1, [r3, #-4]!		/* replaced; r3 back at the word */
	mov	r0, r3
	bx	lr
ENDFUNC(replace_got_word)

/* Link-time addresses the fix-up works from, and distances from
 * image_layout_words to what the code above needs at run time. The first
 * five are read by one ldm, in this order (the link script checks it); the
 * others by their labels, in any order. */
	.balign	4
DATA(image_layout_words)
	.word	image_layout_words	/* its own link address */
	layout_word layout_bss_start, kestu_bss_start	/* zero-initialised data */
	layout_word layout_bss_end, kestu_bss_end
	layout_word layout_got_start, got_table
	layout_word layout_got_end, got_table_end
ENDDATA(image_layout_words)
	.globl	layout_distances	/* for the link script's check */
layout_distances:
	layout_word distance_stack_top, boot_stack_top - image_layout_words
	layout_word distance_data_end, image_file_end - image_layout_words	/* end of the initialised data */
	layout_word distance_size_word, payload_size_word - image_layout_words
	layout_word distance_defer_bound, kestu_bss_end + DEFERRED_CACHE_SPAN - image_layout_words	/* bound of the caches test */
	layout_word distance_hyp_trap_vectors, hyp_trap_vectors - image_layout_words
	layout_word distance_kernel_entry_vectors, kernel_entry_hyp_vectors - image_layout_words
	layout_word distance_stack_guard, __stack_chk_guard - image_layout_words
	layout_word link_stack_guard, __stack_chk_guard	/* its link address */

	.section .text.kestu.4_kernel_entry, "ax", %progbits

/* kernel_entry_hyp_vectors: the HYP vector table for the kernel entry. An HVC
 * from supervisor mode lands at 0x14 and enters the kernel in HYP mode; one
 * issued in HYP mode lands at 0x08, which first turns HYP's MMU and data
 * cache off. Unused slots spin. */
	.balign	32
FUNC(kernel_entry_hyp_vectors)
	hyp_vector_table hyp_mmu_off_and_jump, jump_to_kernel
ENDFUNC(kernel_entry_hyp_vectors)

/* jump_to_kernel: r0 = 0, r1 = machine number, r2 = boot data; to r4. */
FUNC(jump_to_kernel)
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
ENDFUNC(jump_to_kernel)

/* hyp_mmu_off_and_jump: HYP's MMU and data cache off (its instruction cache
 * bit stays), then into the kernel in HYP mode. */
FUNC(hyp_mmu_off_and_jump)
	read_hsctlr r0
	bic	r0, r0, #(HSCTLR_M | HSCTLR_C)
	write_hsctlr r0
	isb
	b	jump_to_kernel
ENDFUNC(hyp_mmu_off_and_jump)

/* continue_boot_from_uefi: the EFI stub's hand-over, once boot services have
 * ended. In: r0 kernel destination, r1 device tree, r2 its size; the
 * processor as the firmware left it. Never returns. */
FUNC(continue_boot_from_uefi)
	mov	r4, r0
	mov	r8, r1
	add	r5, r1, r2		/* the tree's end; the cleans keep r5 */
	ldr	r0, 7f
8:	add	r0, pc, r0		/* run_cache_operation */
	adr	r1, continue_boot_from_uefi_end
	bl	clean_caches_range	/* the code that runs with the caches off */
	mrs	r0, cpsr
	msr	spsr_cxsf, r0
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	beq	1f
	read_sctlr r0			/* not HYP mode: the firmware's mode and masks stay */
	tst	r0, #SCTLR_M
	orreq	r4, r4, #DEFERRED_CACHE_BIT	/* MMU off: caches on after the clear */
	b	3f
1:	read_hsctlr r0
	tst	r0, #HSCTLR_M
	beq	2f
	/* HYP with its MMU on: stay in HYP mode on the firmware's translation;
	 * exceptions to HYP in ARM state, vectors for the kernel entry. */
	bic	r0, r0, #HSCTLR_TE
	write_hsctlr r0
	adr	r0, kernel_entry_hyp_vectors
	write_hvbar r0
	isb
	b	3f
2:	/* HYP with its MMU off: prepare HYP mode, drop to supervisor mode. */
	mov	r6, r4
	bl	prepare_hyp_mode
	mov	r4, r6
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_MASKED
	orr	r0, r0, #PSR_A
	msr	spsr_cxsf, r0
	adr	r1, 4f
	msr	elr_hyp, r1
	eret
4:	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0		/* a start in HYP mode */
	orr	r4, r4, #DEFERRED_CACHE_BIT
3:	mov	r0, r8
	mov	r1, r5
	bl	clean_caches_range	/* the whole device tree */
	ldr	r0, 5f
6:	add	sp, pc, r0		/* top of boot_stack */
	mvn	r7, #0			/* machine number MACHINE_NUMBER_UEFI */
	/* The stub ran libfdt with the stack guard's got_table word at the
	 * guard's run-time address; the fix-up needs its link-time value. */
	ldr	r2, 9f
10:	add	r2, pc, r2		/* image_layout_words */
	runtime_address r0, r2, distance_stack_guard	/* the guard's run-time address */
	ldr	r1, [r2, #LAYOUT_OFFSET(link_stack_guard)]	/* and its link address */
	bl	replace_got_word
	b	apply_load_offset
5:	.word	boot_stack_top - (6b + 8)
7:	.word	run_cache_operation - (8b + 8)
9:	.word	image_layout_words - (10b + 8)
continue_boot_from_uefi_end:
ENDFUNC(continue_boot_from_uefi)
	.globl	continue_boot_from_uefi_end
