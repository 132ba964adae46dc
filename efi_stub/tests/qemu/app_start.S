/* Entry point of the firmware test applications. They are linked at a fixed
 * address without relocations; EDK2 loads them there, but U-Boot loads an
 * application wherever it finds room. When it runs elsewhere, the entry
 * takes the pages at the link address from the firmware, copies the whole
 * image there, makes the copy visible to instruction fetch and continues
 * there. Everything before the copy runs is relative to the program
 * counter. If the pages cannot be had, the firmware's status is returned.
 * Test tooling only: the boot image has its own entry. */
	.syntax	unified
	.arch	armv7-a
	.arm

	.equ	ALLOCATE_ADDRESS, 2
	.equ	EFI_LOADER_CODE, 1
	.equ	SYSTEM_TABLE_BOOT_SERVICES, 60
	.equ	BOOT_SERVICES_ALLOCATE_PAGES, 32

	.section .text.efi_app_start, "ax"
	.globl	efi_app_start
	.type	efi_app_start, %function
efi_app_start:
	push	{r0, r1, r4-r8, lr}	/* image handle, system table */
	adr	r4, efi_app_start	/* where it runs */
	ldr	r5, =efi_app_start	/* where it was linked */
	subs	r6, r4, r5
	beq	2f
	ldr	r7, =__image_start
	ldr	r8, =__image_end
	sub	r8, r8, r7		/* image size: whole pages */

	sub	sp, sp, #8		/* the 64-bit address AllocatePages takes */
	mov	r0, #0
	str	r7, [sp]
	str	r0, [sp, #4]
	ldr	r12, [r1, #SYSTEM_TABLE_BOOT_SERVICES]
	ldr	r12, [r12, #BOOT_SERVICES_ALLOCATE_PAGES]
	mov	r0, #ALLOCATE_ADDRESS
	mov	r1, #EFI_LOADER_CODE
	lsr	r2, r8, #12
	mov	r3, sp
	blx	r12
	add	sp, sp, #8
	cmp	r0, #0
	bne	3f

	add	r0, r7, r6		/* source: the image as loaded */
	mov	r1, r7
	add	r2, r7, r8
1:	ldr	r3, [r0], #4
	str	r3, [r1], #4
	cmp	r1, r2
	blo	1b

	/* Clean the copy to the point of unification, line by line (the
	 * smallest data cache line from CTR), then drop the instruction cache
	 * and the branch predictor. */
	mrc	p15, 0, r3, c0, c0, 1
	ubfx	r3, r3, #16, #4
	mov	r0, #4
	lsl	r3, r0, r3
	mov	r1, r7
1:	mcr	p15, 0, r1, c7, c11, 1	/* DCCMVAU */
	add	r1, r1, r3
	cmp	r1, r2
	blo	1b
	dsb
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0	/* ICIALLU */
	mcr	p15, 0, r0, c7, c5, 6	/* BPIALL */
	dsb
	isb

2:	pop	{r0, r1, r4-r8, lr}
	ldr	pc, =efi_app_entry	/* at the link address */

3:	pop	{r2, r3, r4-r8, pc}	/* r0, r1: AllocatePages' status */
	.size	efi_app_start, . - efi_app_start
	.ltorg
