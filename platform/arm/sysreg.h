// C++ access to the ARM system registers of sysreg_list.h, and to the program
// status register.
//
// In the image each accessor is one mrc/mcr (or mrs). In host builds the same
// names read and write `fake_sysregs`, a record that tests set, so that code
// which inspects the processor can be tested off target.
#pragma once

#include <stdint.h>

#if defined(KESTU_HOST)

struct fake_sysreg_file {
#define SYSREG_RO(n, cp, o1, crn, crm, o2) uint32_t n;
#define SYSREG_WO(n, cp, o1, crn, crm, o2) uint32_t n;
#define SYSREG_RW(n, cp, o1, crn, crm, o2) uint32_t n;
#define SYSREG64_RO(n, cp, o1, crm)        uint64_t n;
#include "platform/arm/sysreg_list.h"
#undef SYSREG64_RO
#undef SYSREG_RO
#undef SYSREG_WO
#undef SYSREG_RW
  uint32_t cpsr;
};

// The host's stand-in for the processor: tests set and inspect it.
extern fake_sysreg_file fake_sysregs;

#define SYSREG_READ_(n) \
  static inline uint32_t read_##n() { return fake_sysregs.n; }
#define SYSREG_WRITE_(n) \
  static inline void write_##n(uint32_t v) { fake_sysregs.n = v; }
#define SYSREG_RO(n, cp, o1, crn, crm, o2) SYSREG_READ_(n)
#define SYSREG_WO(n, cp, o1, crn, crm, o2) SYSREG_WRITE_(n)
#define SYSREG_RW(n, cp, o1, crn, crm, o2) SYSREG_READ_(n) SYSREG_WRITE_(n)
#define SYSREG64_RO(n, cp, o1, crm) \
  static inline uint64_t read_##n() { return fake_sysregs.n; }
#include "platform/arm/sysreg_list.h"
#undef SYSREG64_RO
#undef SYSREG_RO
#undef SYSREG_WO
#undef SYSREG_RW
#undef SYSREG_READ_
#undef SYSREG_WRITE_

static inline uint32_t read_cpsr() { return fake_sysregs.cpsr; }

#else  // the image

#define SYSREG_READ_(n, cp, o1, crn, crm, o2)                                               \
  static inline uint32_t read_##n()                                                         \
  {                                                                                         \
    uint32_t v;                                                                             \
    asm volatile("mrc " #cp ", " #o1 ", %0, " #crn ", " #crm ", " #o2 : "=r"(v)::"memory"); \
    return v;                                                                               \
  }
#define SYSREG_WRITE_(n, cp, o1, crn, crm, o2)                                              \
  static inline void write_##n(uint32_t v)                                                  \
  {                                                                                         \
    asm volatile("mcr " #cp ", " #o1 ", %0, " #crn ", " #crm ", " #o2 ::"r"(v) : "memory"); \
  }
#define SYSREG_RO(n, cp, o1, crn, crm, o2) SYSREG_READ_(n, cp, o1, crn, crm, o2)
#define SYSREG_WO(n, cp, o1, crn, crm, o2) SYSREG_WRITE_(n, cp, o1, crn, crm, o2)
#define SYSREG_RW(n, cp, o1, crn, crm, o2) \
  SYSREG_READ_(n, cp, o1, crn, crm, o2) SYSREG_WRITE_(n, cp, o1, crn, crm, o2)
#define SYSREG64_RO(n, cp, o1, crm)                                                      \
  static inline uint64_t read_##n()                                                      \
  {                                                                                      \
    uint32_t lo, hi;                                                                     \
    asm volatile("mrrc " #cp ", " #o1 ", %0, %1, " #crm : "=r"(lo), "=r"(hi)::"memory"); \
    return (uint64_t)hi << 32 | lo;                                                      \
  }
#include "platform/arm/sysreg_list.h"
#undef SYSREG64_RO
#undef SYSREG_RO
#undef SYSREG_WO
#undef SYSREG_RW
#undef SYSREG_READ_
#undef SYSREG_WRITE_

static inline uint32_t read_cpsr()
{
  uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

#endif

// Fields of the program status register and the system registers
// (sysreg_fields.h), as constants: arm::PSR_MODE_HYP, arm::SCTLR_M.
namespace arm {
#define SYSREG_FIELD(n, v) constexpr uint32_t n = v;
#include "platform/arm/sysreg_fields.h"
#undef SYSREG_FIELD
}  // namespace arm
