// The demo kernel's output and the parts of its report that live in files
// of their own (the UEFI report, uefi_report.cpp; the PCI functions,
// pci_report.cpp).
#pragma once

#include <stdint.h>

namespace demo {

// Output: a line buffer, flushed to semihosting and the UART at each newline.
struct console {
  uint32_t uart;  // PL011 base, 0 for none
  char line[256];
  uint32_t used;
};

uint32_t semihost(uint32_t op, uint32_t arg);
void flush(console &c);
void put_char(console &c, char ch);
void put_str(console &c, const char *s);
// Printable text of at most `len` bytes (firmware and tree strings are not
// trusted).
void put_text(console &c, const char *s, uint32_t len);
void put_hex(console &c, uint64_t v, int digits);
void put_dec(console &c, uint32_t v);
void key_hex(console &c, const char *key, uint32_t v);
void key_str(console &c, const char *key, const char *v);
uint32_t crc32(const uint8_t *p, uint32_t n);
uint32_t be32(const uint8_t *p);
bool str_eq(const char *a, const char *b);

// The "/chosen" properties the EFI stub writes for the kernel.
struct uefi_facts {
  bool have_system_table, have_mmap_start, have_mmap_size, have_desc_size, have_desc_ver;
  uint64_t system_table, mmap_start;
  uint32_t mmap_size, desc_size, desc_ver;
};

// What the kernel was started with on the UEFI road.
struct uefi_start {
  uint32_t device_tree, device_tree_size;
  uint32_t load_address, kernel_size;
};

// Reports every PCI function behind a generic ECAM host bridge (its
// configuration space at ecam_base, one MiB per bus from bus_first) with
// its class and command register.
void report_pci(console &c, uint64_t ecam_base, uint64_t ecam_size, uint32_t bus_first,
                uint32_t bus_last);

// Reports the memory map, the configuration tables the stub installed and
// the kernel's placement as key=value lines; false when something a kernel
// needs is missing or wrong.
bool report_uefi(console &c, const uefi_facts &u, const uefi_start &s);

}  // namespace demo
