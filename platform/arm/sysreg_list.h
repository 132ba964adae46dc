/* ARM system registers, each encoded once: name, coprocessor, opc1, CRn, CRm, opc2.
 * sysreg.h turns this list into C++ accessors (read_NAME / write_NAME), and
 * sysreg_asm.h into assembler macros of the same names that take the
 * general-purpose register to use:   read_sctlr r0   /   write_hvbar r1
 *
 * SYSREG_RO: read only; SYSREG_WO: write only (maintenance operations, whose
 * written value is an address or should be zero); SYSREG_RW: both.
 * Plain C preprocessor only: this file is included by assembly too. */

/* Identification */
SYSREG_RO(midr,      p15, 0, c0, c0, 0)   /* main ID */
SYSREG_RO(ctr,       p15, 0, c0, c0, 1)   /* cache type */
SYSREG_RO(mpidr,     p15, 0, c0, c0, 5)   /* multiprocessor affinity */
SYSREG_RO(id_pfr1,   p15, 0, c0, c1, 1)   /* processor feature 1 (virtualisation, GIC sysregs) */
SYSREG_RO(id_mmfr0,  p15, 0, c0, c1, 4)   /* memory model feature 0 (VMSA support) */

/* System control and translation */
SYSREG_RW(sctlr,     p15, 0, c1, c0, 0)   /* control register */
SYSREG_RW(ttbr0,     p15, 0, c2, c0, 0)   /* translation table base 0 */
SYSREG_RW(ttbcr,     p15, 0, c2, c0, 2)   /* translation table base control */
SYSREG_RW(dacr,      p15, 0, c3, c0, 0)   /* domain access control */

/* Cache, branch predictor and TLB maintenance, CP15 barriers */
SYSREG_WO(iciallu,   p15, 0, c7, c5, 0)   /* invalidate all instruction caches to PoU */
SYSREG_WO(cp15isb,   p15, 0, c7, c5, 4)   /* instruction synchronisation barrier */
SYSREG_WO(bpiall,    p15, 0, c7, c5, 6)   /* invalidate all branch predictors */
SYSREG_WO(dccmvac,   p15, 0, c7, c10, 1)  /* clean data cache line by address to PoC */
SYSREG_WO(cp15dsb,   p15, 0, c7, c10, 4)  /* data synchronisation barrier */
SYSREG_WO(cp15dmb,   p15, 0, c7, c10, 5)  /* data memory barrier */
SYSREG_WO(dccimvac,  p15, 0, c7, c14, 1)  /* clean and invalidate data cache line by address to PoC */
SYSREG_WO(tlbiall,   p15, 0, c8, c7, 0)   /* invalidate entire unified TLB */

/* Hypervisor (HYP mode only) */
SYSREG_RW(vpidr,     p15, 4, c0, c0, 0)   /* virtualisation processor ID */
SYSREG_RW(vmpidr,    p15, 4, c0, c0, 5)   /* virtualisation multiprocessor ID */
SYSREG_RW(hsctlr,    p15, 4, c1, c0, 0)   /* HYP system control */
SYSREG_RW(hcr,       p15, 4, c1, c1, 0)   /* HYP configuration */
SYSREG_RW(hdcr,      p15, 4, c1, c1, 1)   /* HYP debug configuration */
SYSREG_RW(hcptr,     p15, 4, c1, c1, 2)   /* HYP coprocessor trap */
SYSREG_RW(hstr,      p15, 4, c1, c1, 3)   /* HYP system trap */
SYSREG_RW(hvbar,     p15, 4, c12, c0, 0)  /* HYP vector base address */
SYSREG_RW(icc_hsre,  p15, 4, c12, c9, 5)  /* GIC CPU interface system-register enable, HYP */
SYSREG_RW(ich_hcr,   p15, 4, c12, c11, 0) /* GIC virtual interface control */

/* Generic timer */
SYSREG_RO(cntfrq,    p15, 0, c14, c0, 0)  /* counter frequency (as firmware set it) */

/* 64-bit registers (mrrc/mcrr): name, coprocessor, opc1, CRm.
 * read_NAME() returns the 64-bit value; the assembler macro takes the
 * registers for the low and the high word:   read_cntvct r0, r1 */
#ifdef SYSREG64_RO
SYSREG64_RO(cntvct,  p15, 1, c14)         /* generic timer: virtual count */
#endif
