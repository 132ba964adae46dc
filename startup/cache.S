/* Cache and MMU (or protection unit) control, chosen per processor by
 * processor_cache_table from the main ID register.
 *
 * Entry points (called with bl; the selected routine returns to the caller):
 *   enable_caches       in: r4 kernel destination, bit 0 clear
 *                       destroys r0-r3, r6, r9, r10, r11, r12, lr
 *   disable_caches      destroys r0-r3, r9, r12
 *   clean_caches_range  in: r0 start, r1 end (exclusive), r4 (bit 0 set:
 *                       caches still off, nothing to write back)
 *                       destroys r0-r3, r9-r12
 * All keep r4-r8, sp and the SPSR, use no stack and no data memory but the
 * table, the page table they build and the words the ARMv4 eviction reads.
 * Only ARMv4 instructions, apart from the barriers of the ARMv7 routines. */

#include "platform/arm/sysreg_asm.h"
#include "startup/asm_macros.h"
#include "startup/image_layout.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.object_arch armv6t2

#define SLOT_ENABLE 8
#define SLOT_DISABLE 12
#define SLOT_CLEAN 16
#define ROW_SIZE 20

#define SECTION_CACHED_V4 0x1e	/* section, B, C, bit 4 */
#define SECTION_CACHED_V7 0x0e	/* section, B, C; no execute-never */
#define SECTION_UNCACHED 0xc12	/* full access, bit 4, section */
#define SECTION_FULL_ACCESS 0xc00
#define SECTION_TYPE 0x2

	.section .text.kestu.2_cache_enable, "ax", %progbits

FUNC(enable_caches)
	mov	r3, #SLOT_ENABLE
	b	run_cache_operation
ENDFUNC(enable_caches)

/* build_section_page_table: a flat 1 MiB-section map of the 4 GiB in the
 * 16 KiB below the kernel destination. Cacheable (attributes r6): the 256
 * sections from the first 1 MiB boundary at or above the table's 256 KiB
 * boundary (ending at 4 GiB at the latest), and the two sections of the
 * running code. In: r4, r6. Out: r3 table base. Destroys r0-r2, r9, r10. */
FUNC(build_section_page_table)
	sub	r3, r4, #PAGE_TABLE_SIZE
	mov	r3, r3, lsr #14
	mov	r3, r3, lsl #14		/* table base T, 16 KiB aligned */
	mov	r0, r3, lsr #18
	movs	r1, r0, lsl #18 + 12	/* Z: the 256 KiB boundary W is on a 1 MiB one */
	mov	r0, r0, lsr #2		/* W's section */
	addne	r0, r0, #1		/* first section at or above W */
	add	r1, r0, #256		/* end of the window, in sections */
	mov	r10, r3			/* descriptor pointer */
	mov	r9, #0			/* section index */
1:	mov	r2, r9, lsl #20		/* section base */
	cmp	r9, r0			/* at or above the window's start */
	cmphs	r1, r9			/* and below its end? */
	orrhi	r2, r2, r6		/* in the window: cacheable */
	orrhi	r2, r2, #SECTION_FULL_ACCESS
	orrhi	r2, r2, #SECTION_TYPE
	orrls	r2, r2, #SECTION_FULL_ACCESS	/* outside: uncached, */
	orrls	r2, r2, #SECTION_UNCACHED & 0xff	/* bit 4 and section type */
	str	r2, [r10], #4
	add	r9, r9, #1
	cmp	r9, #4096
	blo	1b
	mov	r2, pc
	mov	r2, r2, lsr #20		/* the running code's section S */
	mov	r1, r2, lsl #20
	orr	r1, r1, r6
	orr	r1, r1, #SECTION_FULL_ACCESS
	orr	r1, r1, #0x4
	add	r10, r3, r2, lsl #2
	str	r1, [r10]		/* S and S + 1 cacheable */
	add	r1, r1, #0x100000
	add	r0, r2, #1
	cmp	r0, #4096		/* (no S + 1 above the top section) */
	strlo	r1, [r10, #4]
	mov	pc, lr
ENDFUNC(build_section_page_table)

/* mmu_enable_common: r0 |= M, C, W; translation base r3, every domain
 * manager; write the control register and read it back. The write, the
 * read-back and the return that depends on it share one 32-byte block.
 * In: r0 control register value, r3 table base. Destroys r0, r1. */
FUNC(mmu_enable_common)
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_ttbr0 r3
	mvn	r1, #0
	write_dacr r1
	b	1f
	.balign	32
1:	write_sctlr r0
	read_sctlr r0
	sub	pc, lr, r0, lsr #32	/* returns once the read is complete */
ENDFUNC(mmu_enable_common)

/* enable_caches_v6 (ARMv6): alignment checking off, the ARMv6 unaligned
 * access model on, then on into enable_caches_v4.
 * In: r4 kernel destination. Destroys what enable_caches_v4 destroys. */
FUNC(enable_caches_v6)
	read_sctlr r0
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	write_sctlr r0
ENDFUNC(enable_caches_v6)
	/* falls through */
/* enable_caches_v4 (ARMv4, ARMv5, ARMv6): the section map below the kernel
 * destination, write buffer drained, TLBs invalidated, then MMU, caches,
 * write buffer and round-robin replacement on.
 * In: r4 kernel destination. Destroys r0-r3, r6, r9, r10, r12, lr. */
FUNC(enable_caches_v4)
	mov	r12, lr
	mov	r6, #SECTION_CACHED_V4
	bl	build_section_page_table
	mov	r0, #0
	write_cp15dsb r0		/* drain write buffer */
	write_tlbiall r0		/* invalidate I and D TLBs */
	read_sctlr r0
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_P | SCTLR_D)	/* 32-bit exception handlers and data */
	bl	mmu_enable_common
	mov	r0, #0
	write_tlbiall r0
	mov	pc, r12
ENDFUNC(enable_caches_v4)

/* enable_caches_fa526 (FA526): as ARMv4, but the caches are invalidated
 * first and only the instruction cache bit is added.
 * In: r4 kernel destination. Destroys r0-r3, r6, r9, r10, r12, lr. */
FUNC(enable_caches_fa526)
	mov	r12, lr
	mov	r6, #SECTION_CACHED_V4
	bl	build_section_page_table
	mov	r0, #0
	write_cache_inval_all r0	/* invalidate I and D caches */
	write_cp15dsb r0		/* drain write buffer */
	write_tlbiall r0
	read_sctlr r0
	orr	r0, r0, #SCTLR_I
	bl	mmu_enable_common
	mov	r0, #0
	write_tlbiall r0
	mov	pc, r12
ENDFUNC(enable_caches_fa526)

/* enable_caches_v7 (ARMv7 and later): with a VMSA, the section map and the
 * MMU with short descriptors; without (an MPU core), only the caches. r11
 * keeps the VMSA field.
 * In: r4 kernel destination. Destroys r0-r3, r6, r9-r12, lr. */
FUNC(enable_caches_v7)
	read_sctlr r0
	tst	r0, #SCTLR_CP15BEN
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN	/* the CP15 barriers used below */
	write_sctlr r0
	isb
1:	mov	r12, lr
	read_id_mmfr0 r11
	ands	r11, r11, #ID_MMFR0_VMSA	/* VMSA support */
	beq	2f
	mov	r6, #SECTION_CACHED_V7
	bl	build_section_page_table
2:	mov	r0, #0
	write_cp15dsb r0
	cmp	r11, #0
	beq	3f
	write_tlbiall r0
3:	read_sctlr r0
	bic	r0, r0, #SCTLR_TRE
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)	/* W and P read as one here */
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	cmp	r11, #0
	beq	4f
	orr	r0, r0, #SCTLR_M
	read_ttbcr r1
	bic	r1, r1, #TTBCR_EAE	/* short descriptors */
	bic	r1, r1, #(TTBCR_PD0 | TTBCR_N)	/* walks through TTBR0 alone */
	write_ttbr0 r3			/* T, no walk attributes */
	mvn	r2, #2
	write_dacr r2			/* domain 0 client, 1-15 manager */
	write_ttbcr r1
4:	mov	r1, #0
	b	5f
	.balign	32
5:	write_cp15isb r1
	write_sctlr r0
	read_sctlr r0
	write_cp15isb r1
	mov	pc, r12
ENDFUNC(enable_caches_v7)

/* enable_caches_mpu_v4 (ARM940T class): separate instruction and data
 * regions; region 7 covers the 4 GiB, cacheable, bufferable, full access;
 * then the protection unit, caches and write buffer on.
 * In: nothing. Destroys r0. */
FUNC(enable_caches_mpu_v4)
	mov	r0, #(MPU_REGION_SIZE_4G | MPU_REGION_ENABLE)	/* base 0 */
	write_mpu_region7_d r0
	write_mpu_region7_i r0
	mov	r0, #MPU_REGION7
	write_mpu_cacheable_d r0
	write_mpu_cacheable_i r0
	write_mpu_bufferable r0
	mov	r0, #MPU_AP_REGION7_FULL
	write_mpu_access_i r0
	write_mpu_access_d r0
	mov	r0, #0
	write_cp15dsb r0		/* drain write buffer */
	write_iciallu r0
	write_dcache_inval_all r0
	read_sctlr r0
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)	/* protection unit */
	orr	r0, r0, #SCTLR_I
	write_sctlr r0
	mov	r0, #0
	write_iciallu r0
	write_dcache_inval_all r0
	mov	pc, lr
ENDFUNC(enable_caches_mpu_v4)

/* enable_caches_mpu_v3 (ARM740T class): one unified set of region
 * registers, region 7 as for the ARM940T; then the protection unit, the
 * unified cache and the write buffer on.
 * In: nothing. Destroys r0. */
FUNC(enable_caches_mpu_v3)
	mov	r0, #(MPU_REGION_SIZE_4G | MPU_REGION_ENABLE)
	write_mpu_region7_d r0
	mov	r0, #MPU_REGION7
	write_mpu_cacheable_d r0
	write_mpu_bufferable r0
	mov	r0, #MPU_AP_REGION7_FULL
	write_mpu_access_d r0
	mov	r0, #0
	write_ucache_inval_all r0
	read_sctlr r0
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)	/* protection unit */
	write_sctlr r0
	mov	r0, #0
	write_ucache_inval_all r0
	mov	pc, lr
ENDFUNC(enable_caches_mpu_v3)

	.section .text.kestu.3_cache_ops, "ax", %progbits

/* run_cache_operation: jump to slot r3 of the first row of the table that
 * matches the main ID ((value ^ MIDR) & mask == 0).
 * Out: r9 MIDR, r12 the row. Destroys r1, r2. */
FUNC(run_cache_operation)
	adr	r12, processor_cache_table
	read_midr r9
1:	ldmia	r12, {r1, r2}		/* ID value, ID mask */
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3		/* matched: run the row's slot */
	add	r12, r12, #ROW_SIZE
	b	1b			/* the last row matches every ID */
ENDFUNC(run_cache_operation)

/* One row: ID value, ID mask, then one instruction per slot (enable,
 * disable, clean): a branch to a routine, or a return for none. */
	.macro	cache_row value, mask, enable, disable, clean
	.word	\value, \mask
	.ifc	\enable, none
	mov	pc, lr
	.else
	b	\enable
	.endif
	.ifc	\disable, none
	mov	pc, lr
	.else
	b	\disable
	.endif
	.ifc	\clean, none
	mov	pc, lr
	.else
	b	\clean
	.endif
	.endm

	.balign	4
DATA(processor_cache_table)
	cache_row 0x41000000, 0xff00f000, none, none, none			/* ARM, old ID format */
	cache_row 0x41007000, 0xfff8fe00, none, none, none			/* ARM7 */
	cache_row 0x41807200, 0xffffff00, enable_caches_v4, disable_caches_v4, none	/* ARM720T */
	cache_row 0x41007400, 0xff00ff00, enable_caches_mpu_v3, disable_caches_mpu_v3, clean_caches_mpu_v3	/* ARM740T */
	cache_row 0x41009400, 0xff00ff00, enable_caches_mpu_v4, disable_caches_mpu_v4, clean_caches_mpu_v4	/* ARM940T */
	cache_row 0x41069260, 0xff0ffff0, enable_caches_v4, disable_caches_v4, clean_caches_v5tej	/* ARM926 */
	cache_row 0x00007000, 0x0000f000, none, none, none			/* ARM7 ID scheme, any implementer */
	cache_row 0x4401a100, 0xffffffe0, enable_caches_v4, disable_caches_v4, clean_caches_v4	/* SA-110 */
	cache_row 0x6901b110, 0xfffffff0, enable_caches_v4, disable_caches_v4, clean_caches_v4	/* SA-1100 */
	cache_row 0x56056900, 0xffffff00, enable_caches_v4, disable_caches_v4, clean_caches_v4	/* Marvell PXA9 */
	cache_row 0x56158000, 0xfffff000, enable_caches_v4, disable_caches_v4, clean_caches_v5tej	/* Marvell 88SV331x */
	cache_row 0x56050000, 0xff0f0000, enable_caches_v4, disable_caches_v4, clean_caches_v5tej	/* Marvell ARMv5 */
	cache_row 0x66015261, 0xff01fff1, enable_caches_fa526, disable_caches_v4, clean_caches_fa526	/* FA526 */
	cache_row 0x00020000, 0x000f0000, enable_caches_v4, disable_caches_v4, clean_caches_v4	/* ARMv4T */
	cache_row 0x00050000, 0x000f0000, enable_caches_v4, disable_caches_v4, clean_caches_v4	/* ARMv5TE */
	cache_row 0x00060000, 0x000f0000, enable_caches_v4, disable_caches_v4, clean_caches_v5tej	/* ARMv5TEJ */
	cache_row 0x0007b000, 0x000ff000, enable_caches_v6, disable_caches_v4, clean_caches_v6	/* ARMv6 */
	cache_row 0x000f0000, 0x000f0000, enable_caches_v7, disable_caches_v7, clean_caches_v7	/* CPUID scheme (ARMv7) */
	cache_row 0x00000000, 0x00000000, none, none, none			/* everything else */
ENDDATA(processor_cache_table)

FUNC(disable_caches)
	mov	r3, #SLOT_DISABLE
	b	run_cache_operation
ENDFUNC(disable_caches)

/* Disable routines: MMU (or protection unit) and data cache off; the
 * instruction cache bit stays. */

/* disable_caches_v4 (ARMv4 to ARMv6): MMU, cache and write buffer off, then
 * caches and TLBs invalidated. In: nothing. Destroys r0. */
FUNC(disable_caches_v4)
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sctlr r0
	mov	r0, #0
	write_cache_inval_all r0
	write_tlbiall r0
	mov	pc, lr
ENDFUNC(disable_caches_v4)

/* disable_caches_v7 (ARMv7): MMU and data cache off, then TLBs and branch
 * predictors invalidated, with barriers. In: nothing. Destroys r0. */
FUNC(disable_caches_v7)
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	write_sctlr r0
	mov	r0, #0
	write_tlbiall r0
	write_bpiall r0
	write_cp15dsb r0
	write_cp15isb r0
	mov	pc, lr
ENDFUNC(disable_caches_v7)

/* disable_caches_mpu_v4 (ARM940T class): protection unit, cache and write
 * buffer off, write buffer drained, caches invalidated.
 * In: nothing. Destroys r0. */
FUNC(disable_caches_mpu_v4)
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)	/* protection unit */
	write_sctlr r0
	mov	r0, #0
	write_cp15dsb r0		/* drain write buffer */
	write_dcache_inval_all r0
	write_iciallu r0
	mov	pc, lr
ENDFUNC(disable_caches_mpu_v4)

/* disable_caches_mpu_v3 (ARM740T class): protection unit, cache and write
 * buffer off, unified cache invalidated. In: nothing. Destroys r0. */
FUNC(disable_caches_mpu_v3)
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sctlr r0
	mov	r0, #0
	write_ucache_inval_all r0
	mov	pc, lr
ENDFUNC(disable_caches_mpu_v3)

FUNC(clean_caches_range)
	mov	r3, #SLOT_CLEAN
	mov	r11, r1
	b	run_cache_operation
ENDFUNC(clean_caches_range)

/* Clean routines: in r0 start, r11 end (exclusive), r9 MIDR, r4 bit 0.
 * With bit 0 set the caches are off: nothing is written back. */

/* clean_caches_v4 (ARMv4, ARMv5TE): write dirty lines back by reading twice
 * the data cache's size (from the cache type register, 64 KiB without one)
 * from this code up, then invalidate the caches and drain the write buffer.
 * In: r4 bit 0, r9 MIDR. Destroys r0-r3, r10. */
FUNC(clean_caches_v4)
	tst	r4, #DEFERRED_CACHE_BIT
	movne	pc, lr
	read_ctr r3
	mov	r1, #0x10000		/* span: 64 KiB by default */
	mov	r2, #32			/* step: 32 bytes */
	teq	r3, r9			/* no cache type register: it reads as the MIDR */
	beq	1f
	mov	r10, r3, lsr #CTR_V4_DSIZE_SHIFT
	and	r10, r10, #CTR_V4_DSIZE_MASK
	mov	r1, #1024
	mov	r1, r1, lsl r10		/* twice the data cache's size */
	tst	r3, #CTR_V4_DM		/* half as much again */
	addne	r1, r1, r1, lsr #1
	mov	r10, r3, lsr #CTR_V4_DLEN_SHIFT
	and	r10, r10, #CTR_V4_DLEN_MASK
	mov	r2, #8
	mov	r2, r2, lsl r10		/* line length */
1:	mov	r10, pc
	bic	r10, r10, #63		/* from this code, cacheable */
	add	r1, r1, r10
2:	ldr	r3, [r10], r2
	cmp	r10, r1
	blo	2b
	mov	r0, #0
	write_iciallu r0
	write_dcache_inval_all r0
	write_cp15dsb r0		/* drain write buffer */
	mov	pc, lr
ENDFUNC(clean_caches_v4)

/* clean_caches_v5tej (ARMv5TEJ, ARM926): test, clean and invalidate the data
 * cache until it is clean, then invalidate the instruction cache and drain
 * the write buffer. In: r4 bit 0. Destroys r0 and the flags. */
FUNC(clean_caches_v5tej)
	tst	r4, #DEFERRED_CACHE_BIT
	movne	pc, lr
1:	read_dcache_test_clean_inval APSR_nzcv
	bne	1b			/* until Z: the data cache is clean */
	mov	r0, #0
	write_iciallu r0
	write_cp15dsb r0
	mov	pc, lr
ENDFUNC(clean_caches_v5tej)

/* clean_caches_v6 (ARMv6): clean and invalidate the whole data and unified
 * caches (not with bit 0 set), invalidate the instruction cache, drain the
 * write buffer. In: r4 bit 0. Destroys r1. */
FUNC(clean_caches_v6)
	mov	r1, #0
	tst	r4, #DEFERRED_CACHE_BIT
	bne	1f
	write_dcache_clean_inval_all r1
1:	write_iciallu r1
	tst	r4, #DEFERRED_CACHE_BIT
	bne	2f
	write_ucache_clean_inval_all r1
2:	write_cp15dsb r1		/* drain write buffer */
	mov	pc, lr
ENDFUNC(clean_caches_v6)

/* clean_caches_v7 (ARMv7): clean and invalidate the data cache by line to
 * the point of coherency over [r0, r11), or the whole data cache where
 * ID_MMFR1 offers that; then invalidate the instruction cache, with
 * barriers. CP15 barriers are enabled first where they are not.
 * In: r0 start, r11 end (exclusive), r4 bit 0. Destroys r0, r2, r3, r11. */
FUNC(clean_caches_v7)
	read_sctlr r2
	tst	r2, #SCTLR_CP15BEN
	bne	1f
	orr	r2, r2, #SCTLR_CP15BEN
	write_sctlr r2
	isb
1:	tst	r4, #DEFERRED_CACHE_BIT
	bne	4f
	read_id_mmfr1 r3
	tst	r3, #ID_MMFR1_L1_WHOLE	/* whole-cache maintenance offered? */
	beq	2f
	mov	r3, #0
	write_dcache_clean_inval_all r3
	b	4f
2:	read_ctr r3
	mov	r3, r3, lsr #CTR_DMINLINE_SHIFT
	and	r3, r3, #CTR_DMINLINE_MASK
	mov	r2, #4
	mov	r3, r2, lsl r3		/* line: 4 << DminLine */
	sub	r2, r3, #1
	bic	r0, r0, r2		/* first line */
	sub	r11, r11, #1
	bic	r11, r11, r2		/* line of the last byte */
	cmp	r0, r11
	bhi	4f			/* empty range */
3:	write_dccimvac r0
	cmp	r0, r11			/* compared before the step, so that the */
	add	r0, r0, r3		/* top line of memory does not wrap */
	blo	3b
4:	mov	r0, #0
	write_cp15dsb r0
	write_iciallu r0
	write_cp15dsb r0
	write_cp15isb r0
	mov	pc, lr
ENDFUNC(clean_caches_v7)

/* clean_caches_fa526 (FA526): clean and invalidate the whole data cache,
 * invalidate the instruction cache, drain the write buffer.
 * In: r4 bit 0. Destroys r0. */
FUNC(clean_caches_fa526)
	tst	r4, #DEFERRED_CACHE_BIT
	movne	pc, lr
	mov	r0, #0
	write_dcache_clean_inval_all r0
	write_iciallu r0
	write_cp15dsb r0		/* drain write buffer */
	mov	pc, lr
ENDFUNC(clean_caches_fa526)

/* clean_caches_mpu_v4 (ARM940T): clean and invalidate the data cache by
 * index, 8 segments of 64 lines, then invalidate the instruction cache and
 * drain the write buffer. In: r4 bit 0. Destroys r0-r3. */
FUNC(clean_caches_mpu_v4)
	tst	r4, #DEFERRED_CACHE_BIT
	movne	pc, lr
	mov	r1, #(7 << 5)		/* segment */
1:	mov	r2, #(63 << 26)		/* line */
2:	orr	r3, r2, r1
	write_dccisw r3
	subs	r2, r2, #(1 << 26)
	bcs	2b			/* down to line 0 */
	subs	r1, r1, #(1 << 5)
	bcs	1b			/* down to segment 0 */
	mov	r0, #0
	write_iciallu r0
	write_cp15dsb r0		/* drain write buffer */
	mov	pc, lr
ENDFUNC(clean_caches_mpu_v4)

/* clean_caches_mpu_v3 (ARM740T): invalidate the unified cache.
 * In: r4 bit 0. Destroys r0. */
FUNC(clean_caches_mpu_v3)
	tst	r4, #DEFERRED_CACHE_BIT
	movne	pc, lr
	mov	r0, #0
	write_ucache_inval_all r0
	mov	pc, lr
ENDFUNC(clean_caches_mpu_v3)
