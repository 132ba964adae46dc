// Stops PCI bus mastering before the hand-over: the firmware's drivers let
// go of the devices behind bridges, and the bridges stop forwarding their
// DMA, so no device writes into memory the kernel is about to own.
#include "efi_stub/providers/pci.h"

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/owned.h"
#include "platform/efi/proto/pci_io.h"

namespace {

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
  EFI_PCI_IO_PROTOCOL *pci = nullptr;
  if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, (void **)&pci) !=
      EFI_SUCCESS)
    return nullptr;
  return pci;
}

bool read_config16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value)
{
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

}  // namespace

void disable_pci_bus_mastering()
{
  EFI_BOOT_SERVICES *bs = boot_services();

  UINTN size = 0;
  EFI_STATUS status =
      bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
    return;  // no PCI I/O instances
  if (status != EFI_BUFFER_TOO_SMALL) {
    log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  pool_block buffer;
  if (buffer.allocate(EfiLoaderData, size) != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  EFI_HANDLE *handles = buffer.get<EFI_HANDLE>();
  status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }
  uint32_t count = size / sizeof(EFI_HANDLE);

  // Devices beyond bus 0 lose their drivers, but the display keeps its own
  // so that the console stays visible.
  for (uint32_t i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    if (!pci)
      continue;
    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
      continue;
    uint16_t class_word;
    if (!read_config16(pci, PCI_CLASS_WORD_OFFSET, &class_word) ||
        class_word == PCI_CLASS_DISPLAY_VGA)
      continue;
    bs->DisconnectController(handles[i], nullptr, nullptr);
  }

  // Every bridge, on bus 0 too, stops forwarding bus-master cycles.
  for (uint32_t i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    if (!pci)
      continue;
    uint16_t class_word, command;
    if (!read_config16(pci, PCI_CLASS_WORD_OFFSET, &class_word) ||
        class_word != PCI_CLASS_BRIDGE_PCI)
      continue;
    if (!read_config16(pci, PCI_COMMAND_OFFSET, &command) || !(command & PCI_COMMAND_BUS_MASTER))
      continue;
    command &= (uint16_t)~PCI_COMMAND_BUS_MASTER;
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS)
      log_message(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}
