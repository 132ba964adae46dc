// Stand-ins for the two providers the device-tree and exit steps call
// without going through the firmware themselves: the "dtb=" file loader and
// the PCI bus-master stop. The file stand-in takes real pages from the fake
// firmware (alloc_pages_below), so the release paths' FreePages count in its
// books.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/efi/efi.h"

struct provider_doubles {
  // load_files_from_option: EFI_SUCCESS loads `file` (at least one byte),
  // EFI_NOT_READY answers "none named" with 0 and 0, anything else fails
  // with the outputs untouched.
  EFI_STATUS file_status = EFI_NOT_READY;
  std::vector<uint8_t> file;
  uint32_t file_calls = 0;
  std::u16string option;  // as passed, option_bytes long
  uint32_t soft_limit = 0, hard_limit = 0;
  uint32_t file_address = 0;  // where the loaded file went

  // disable_pci_bus_mastering: the fake firmware's call count at each call,
  // and an action (a disconnection that changes the map, say).
  std::vector<size_t> pci_stops;
  std::function<void()> on_pci_stop;

  // Runs once the file is in its pages (the fuzz target poisons what lies
  // behind its last byte).
  std::function<void(uint32_t address, uint32_t size)> after_load;
};

extern provider_doubles doubles;
