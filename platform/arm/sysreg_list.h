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
SYSREG_RO(id_mmfr1,  p15, 0, c0, c1, 5)   /* memory model feature 1 (by-line cache maintenance) */

/* System control and translation */
SYSREG_RW(sctlr,     p15, 0, c1, c0, 0)   /* control register */
SYSREG_RW(ttbr0,     p15, 0, c2, c0, 0)   /* translation table base 0 */
SYSREG_RW(ttbcr,     p15, 0, c2, c0, 2)   /* translation table base control */
SYSREG_RW(dacr,      p15, 0, c3, c0, 0)   /* domain access control */

/* Memory protection unit of the ARM740T/ARM940T class (no MMU: the same
 * encodings as the translation registers above carry other registers there) */
SYSREG_RW(mpu_cacheable_d, p15, 0, c2, c0, 0)  /* data cacheable bits, one per region */
SYSREG_RW(mpu_cacheable_i, p15, 0, c2, c0, 1)  /* instruction cacheable bits */
SYSREG_RW(mpu_bufferable,  p15, 0, c3, c0, 0)  /* write-buffer (bufferable) bits */
SYSREG_RW(mpu_access_d,    p15, 0, c5, c0, 0)  /* data access permissions */
SYSREG_RW(mpu_access_i,    p15, 0, c5, c0, 1)  /* instruction access permissions */
SYSREG_RW(mpu_region7_d,   p15, 0, c6, c7, 0)  /* region 7 base, size and enable (data, or unified) */
SYSREG_RW(mpu_region7_i,   p15, 0, c6, c7, 1)  /* region 7 base, size and enable (instruction) */

/* Cache, branch predictor and TLB maintenance, CP15 barriers.
 * On cores before ARMv7, cp15dsb is the "drain write buffer" operation. */
SYSREG_WO(ucache_inval_all,        p15, 0, c7, c0, 0)   /* invalidate unified cache (ARM740T) */
SYSREG_WO(cache_inval_all,         p15, 0, c7, c7, 0)   /* invalidate instruction and data caches (ARMv4/v5) */
SYSREG_WO(dcache_inval_all,        p15, 0, c7, c6, 0)   /* invalidate entire data cache (ARMv4/v5) */
SYSREG_WO(dcache_clean_inval_all,  p15, 0, c7, c14, 0)  /* clean and invalidate entire data cache (ARMv6, FA526) */
SYSREG_WO(dccisw,                  p15, 0, c7, c14, 2)  /* clean and invalidate data cache line by set/way (index) */
SYSREG_RO(dcache_test_clean_inval, p15, 0, c7, c14, 3)  /* test, clean and invalidate data cache (ARMv5TEJ); read into APSR_nzcv */
SYSREG_WO(ucache_clean_inval_all,  p15, 0, c7, c15, 0)  /* clean and invalidate entire unified cache (ARMv6) */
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
