/* Assembler macros for the ARM system registers of sysreg_list.h:
 *     read_NAME  rX      mrc into rX
 *     write_NAME rX      mcr from rX
 * and the register fields of sysreg_fields.h as assembler symbols
 * (bic r0, r0, #(SCTLR_M | SCTLR_C)); the image's assembly is built with
 * --strip-local-absolute, so they stay out of the objects' symbol tables.
 * Include from .S files (they go through the C preprocessor). */
#ifndef KESTU_SYSREG_ASM_H
#define KESTU_SYSREG_ASM_H

#define SYSREG_READ_(n, cp, o1, crn, crm, o2) \
  .macro read_##n reg ; mrc cp, o1, \reg, crn, crm, o2 ; .endm ;
#define SYSREG_WRITE_(n, cp, o1, crn, crm, o2) \
  .macro write_##n reg ; mcr cp, o1, \reg, crn, crm, o2 ; .endm ;
#define SYSREG_RO(n, cp, o1, crn, crm, o2) SYSREG_READ_(n, cp, o1, crn, crm, o2)
#define SYSREG_WO(n, cp, o1, crn, crm, o2) SYSREG_WRITE_(n, cp, o1, crn, crm, o2)
#define SYSREG_RW(n, cp, o1, crn, crm, o2) \
  SYSREG_READ_(n, cp, o1, crn, crm, o2) SYSREG_WRITE_(n, cp, o1, crn, crm, o2)
#define SYSREG64_RO(n, cp, o1, crm) \
  .macro read_##n lo, hi ; mrrc cp, o1, \lo, \hi, crm ; .endm ;
#include "platform/arm/sysreg_list.h"
#undef SYSREG64_RO
#undef SYSREG_RO
#undef SYSREG_WO
#undef SYSREG_RW
#undef SYSREG_READ_
#undef SYSREG_WRITE_

#define SYSREG_FIELD(n, v) .equ n, v ;
#include "platform/arm/sysreg_fields.h"
#undef SYSREG_FIELD

#endif
