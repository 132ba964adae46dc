// The demo kernel's view of the PCI functions behind a generic ECAM host
// bridge, as the boot left them: identity, class and the command register,
// whose bus-master bit tells whether the boot stopped a device's DMA.
//
// The MMU is off, so the configuration space is reached as device memory
// through its physical address; every access is an aligned 32-bit word.
#include <stdint.h>

#include "demo_kernel/report.h"

namespace demo {
namespace {

constexpr uint32_t ECAM_BUS_SIZE = 1u << 20;
constexpr uint32_t ECAM_FUNCTION_SHIFT = 12, ECAM_DEVICE_SHIFT = 15;
constexpr uint32_t CFG_ID = 0x00, CFG_COMMAND = 0x04, CFG_CLASS = 0x08, CFG_HEADER = 0x0c;
constexpr uint32_t HEADER_MULTI_FUNCTION = 0x00800000;  // bit 7 of the header-type byte

uint32_t config_word(uint32_t function_base, uint32_t offset)
{
  return *(volatile const uint32_t *)(uintptr_t)(function_base + offset);
}

void put_hex_digits(console &c, uint32_t v, int digits)
{
  while (digits--)
    put_char(c, "0123456789abcdef"[(v >> (4 * digits)) & 15]);
}

}  // namespace

void report_pci(console &c, uint64_t ecam_base, uint64_t ecam_size, uint32_t bus_first,
                uint32_t bus_last)
{
  put_str(c, "pci.ecam=");
  put_hex(c, ecam_base, 8);
  put_char(c, ',');
  put_hex(c, ecam_size, 8);
  put_char(c, '\n');
  if (ecam_base >> 32 || ecam_base + ecam_size > 0x100000000ull || bus_last < bus_first)
    return;
  uint32_t buses = (uint32_t)(ecam_size / ECAM_BUS_SIZE);
  if (bus_last - bus_first >= buses)
    bus_last = bus_first + buses - 1;
  uint32_t found = 0;
  for (uint32_t bus = bus_first; bus <= bus_last && bus < 256; bus++) {
    for (uint32_t device = 0; device < 32; device++) {
      for (uint32_t function = 0; function < 8; function++) {
        uint32_t base = (uint32_t)ecam_base + (bus - bus_first) * ECAM_BUS_SIZE +
                        (device << ECAM_DEVICE_SHIFT) + (function << ECAM_FUNCTION_SHIFT);
        uint32_t id = config_word(base, CFG_ID);
        if ((id & 0xffff) == 0xffff) {
          if (function == 0)
            break;
          continue;
        }
        // pci.BB:DD.F=vendor,device,class and sub-class,command
        put_str(c, "pci.");
        put_hex_digits(c, bus, 2);
        put_char(c, ':');
        put_hex_digits(c, device, 2);
        put_char(c, '.');
        put_hex_digits(c, function, 1);
        put_char(c, '=');
        put_hex(c, id & 0xffff, 4);
        put_char(c, ',');
        put_hex(c, id >> 16, 4);
        put_char(c, ',');
        put_hex(c, config_word(base, CFG_CLASS) >> 16, 4);
        put_char(c, ',');
        put_hex(c, config_word(base, CFG_COMMAND) & 0xffff, 4);
        put_char(c, '\n');
        found++;
        if (function == 0 && !(config_word(base, CFG_HEADER) & HEADER_MULTI_FUNCTION))
          break;
      }
    }
  }
  put_str(c, "pci.count=");
  put_dec(c, found);
  put_char(c, '\n');
}

}  // namespace demo
