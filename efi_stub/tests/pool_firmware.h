// A firmware with only pool allocations, a console that keeps what it is
// given and no protocols, for the text routines' tests and fuzz drivers in
// every host build (the full fake firmware is for the 32-bit build). Each
// pool block is its own exactly sized heap block, so AddressSanitizer sees
// any access behind it.
#pragma once

#include <stdlib.h>

#include <string>

#include "efi_stub/core/log.h"
#include "platform/efi/proto/simple_text.h"

struct pool_firmware {
  EFI_SYSTEM_TABLE table = {};
  EFI_BOOT_SERVICES boot = {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out = {};
  EFI_SYSTEM_TABLE *saved = nullptr;

  static inline pool_firmware *current = nullptr;
  EFI_STATUS allocate_status = EFI_SUCCESS;  // answer of the next AllocatePool calls
  uint32_t allocations = 0;
  uint32_t frees = 0;
  uint32_t last_size = 0;
  std::u16string console;

  pool_firmware()
  {
    boot.AllocatePool = allocate_pool;
    boot.FreePool = free_pool;
    boot.LocateProtocol = locate_protocol;
    con_out.OutputString = output_string;
    table.BootServices = &boot;
    table.ConOut = &con_out;
    saved = system_table;
    system_table = &table;
    current = this;
  }
  ~pool_firmware()
  {
    system_table = saved;
    current = nullptr;
  }
  pool_firmware(const pool_firmware &) = delete;
  pool_firmware &operator=(const pool_firmware &) = delete;

  static EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer)
  {
    current->last_size = static_cast<uint32_t>(size);
    if (current->allocate_status != EFI_SUCCESS)
      return current->allocate_status;
    *buffer = malloc(size == 0 ? 1 : size);
    current->allocations++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI free_pool(void *buffer)
  {
    free(buffer);
    current->frees++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *, void *, void **)
  {
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text)
  {
    current->console += text;
    return EFI_SUCCESS;
  }
};
