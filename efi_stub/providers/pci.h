// PCI configuration-space words that the bus-master stop reads and writes.
#pragma once

#include <stdint.h>

#include "efi_stub/core/providers.h"

// 16-bit class word: sub-class in the low byte, base class in the high one.
constexpr uint32_t PCI_CLASS_WORD_OFFSET = 0x0a;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;  // VGA-compatible display controller
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;   // PCI-to-PCI bridge

constexpr uint32_t PCI_COMMAND_OFFSET = 0x04;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x4;

// disable_pci_bus_mastering is declared in efi_stub/core/providers.h.
