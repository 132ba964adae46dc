/* Fields of the program status register and of the system registers, each
 * defined once: name, value (a mask, or for *_SHIFT a bit position).
 * sysreg.h turns this list into C++ constants (arm::SCTLR_M), and
 * sysreg_asm.h into assembler symbols of the same names (#SCTLR_M). A value
 * may be built from names above it.
 * Plain C preprocessor only: this file is included by assembly too. */

/* Program status register (CPSR, SPSR) */
SYSREG_FIELD(PSR_MODE_MASK, 0x1f)      /* mode field */
SYSREG_FIELD(PSR_MODE_USR, 0x10)
SYSREG_FIELD(PSR_MODE_FIQ, 0x11)
SYSREG_FIELD(PSR_MODE_IRQ, 0x12)
SYSREG_FIELD(PSR_MODE_SVC, 0x13)
SYSREG_FIELD(PSR_MODE_ABT, 0x17)
SYSREG_FIELD(PSR_MODE_HYP, 0x1a)
SYSREG_FIELD(PSR_MODE_UND, 0x1b)
SYSREG_FIELD(PSR_MODE_SYS, 0x1f)
SYSREG_FIELD(PSR_F, 0x40)              /* FIQ masked */
SYSREG_FIELD(PSR_I, 0x80)              /* IRQ masked */
SYSREG_FIELD(PSR_A, 0x100)             /* asynchronous aborts masked */
SYSREG_FIELD(PSR_SVC_MASKED, PSR_MODE_SVC | PSR_I | PSR_F)  /* supervisor mode, IRQ and FIQ masked */

/* Control register (SCTLR). Bits 3 to 5 changed meaning over the
 * architecture versions; the names say what they mean where this code sets
 * them. */
SYSREG_FIELD(SCTLR_M, 0x1)             /* MMU or protection unit enable */
SYSREG_FIELD(SCTLR_A, 0x2)             /* alignment fault checking */
SYSREG_FIELD(SCTLR_C, 0x4)             /* data or unified cache enable */
SYSREG_FIELD(SCTLR_W, 0x8)             /* write buffer enable (ARMv4/v5; reads as one on ARMv7) */
SYSREG_FIELD(SCTLR_P, 0x10)            /* 32-bit exception handlers (ARMv4/v5; reads as one later) */
SYSREG_FIELD(SCTLR_D, 0x20)            /* 32-bit data address range (ARMv4/v5) */
SYSREG_FIELD(SCTLR_CP15BEN, 0x20)      /* CP15 barrier operations enabled (ARMv7; bit 5 again) */
SYSREG_FIELD(SCTLR_ITD, 0x80)          /* IT instruction disable */
SYSREG_FIELD(SCTLR_SED, 0x100)         /* SETEND instruction disable */
SYSREG_FIELD(SCTLR_I, 0x1000)          /* instruction cache enable */
SYSREG_FIELD(SCTLR_RR, 0x4000)         /* round-robin cache replacement */
SYSREG_FIELD(SCTLR_WXN, 0x80000)       /* writable means execute-never */
SYSREG_FIELD(SCTLR_UWXN, 0x100000)     /* unprivileged writable means privileged execute-never */
SYSREG_FIELD(SCTLR_U, 0x400000)        /* unaligned access model (ARMv6) */
SYSREG_FIELD(SCTLR_TRE, 0x10000000)    /* TEX remap enable */
SYSREG_FIELD(SCTLR_TE, 0x40000000)     /* exceptions taken in Thumb state */

/* HYP system control register (HSCTLR): the same positions as in SCTLR. */
SYSREG_FIELD(HSCTLR_M, SCTLR_M)        /* HYP MMU enable */
SYSREG_FIELD(HSCTLR_C, SCTLR_C)        /* HYP data cache enable */
SYSREG_FIELD(HSCTLR_TE, SCTLR_TE)      /* exceptions to HYP mode taken in Thumb state */

/* HYP debug configuration (HDCR) */
SYSREG_FIELD(HDCR_HPMN, 0x1f)          /* event counters the guest may use */

/* Cache type register (CTR). Before ARMv7 (format 0): the data cache's
 * size, associativity multiplier and line length; ARMv7: the smallest data
 * cache line. */
SYSREG_FIELD(CTR_V4_DSIZE_SHIFT, 18)   /* data cache size field: 512 << size bytes */
SYSREG_FIELD(CTR_V4_DSIZE_MASK, 0x7)
SYSREG_FIELD(CTR_V4_DM, 0x4000)        /* multiplier: half as much again */
SYSREG_FIELD(CTR_V4_DLEN_SHIFT, 12)    /* data cache line: 8 << this bytes */
SYSREG_FIELD(CTR_V4_DLEN_MASK, 0x3)
SYSREG_FIELD(CTR_DMINLINE_SHIFT, 16)   /* smallest data cache line: 4 << this bytes */
SYSREG_FIELD(CTR_DMINLINE_MASK, 0xf)

/* Feature registers */
SYSREG_FIELD(ID_MMFR0_VMSA, 0xf)       /* VMSA support: 0 on a core with an MPU */
SYSREG_FIELD(ID_MMFR1_L1_WHOLE, 0xf0000) /* whole-cache maintenance of the L1 caches */
SYSREG_FIELD(ID_PFR1_GIC, 0xf0000000)  /* GIC system-register interface */

/* Translation table base control (TTBCR) */
SYSREG_FIELD(TTBCR_EAE, 0x80000000)    /* long descriptors */
SYSREG_FIELD(TTBCR_PD0, 0x10)          /* no walks through TTBR0 */
SYSREG_FIELD(TTBCR_N, 0x7)             /* TTBR0/TTBR1 split */

/* GIC CPU interface system-register enable, HYP (ICC_HSRE) */
SYSREG_FIELD(ICC_HSRE_SRE, 0x1)        /* system-register interface */
SYSREG_FIELD(ICC_HSRE_ENABLE, 0x8)     /* lower modes may use ICC_SRE */

/* Protection unit of the ARM740T/ARM940T class */
SYSREG_FIELD(MPU_REGION_ENABLE, 0x1)   /* region register: enabled */
SYSREG_FIELD(MPU_REGION_SIZE_4G, 0x3e) /* region register: size field 31, 4 GiB */
SYSREG_FIELD(MPU_REGION7, 0x80)        /* region 7's bit of the cacheable and bufferable registers */
SYSREG_FIELD(MPU_AP_REGION7_FULL, 0xc000) /* region 7 full access, in the access permission registers */
