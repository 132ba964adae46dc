// Firmware memory routines: memory-map snapshots, page allocations below a
// ceiling, configuration-table lookup. They print nothing; callers log.
#include "efi_stub/core/memory.h"

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/owned.h"
#include "efi_stub/core/table_guids.h"

EFI_STATUS read_memory_map_into(boot_memory_map *m)
{
  // The record's fields are 32 bits in every build; the firmware's are UINTN.
  UINTN map_size = m->buffer_size;
  UINTN map_key = 0;
  UINTN descriptor_size = 0;
  uint32_t descriptor_version = 0;
  m->map_size = m->buffer_size;
  EFI_STATUS status = boot_services()->GetMemoryMap(&map_size, m->map, &map_key, &descriptor_size,
                                                    &descriptor_version);
  m->map_size = (uint32_t)map_size;
  if (status == EFI_SUCCESS) {
    m->map_key = (uint32_t)map_key;
    m->descriptor_size = (uint32_t)descriptor_size;
    m->descriptor_version = descriptor_version;
  }
  return status;
}

EFI_STATUS fetch_memory_map(boot_memory_map **out, bool install)
{
  EFI_BOOT_SERVICES *bs = boot_services();

  UINTN probe_size = 0;
  UINTN probe_key = 0;
  UINTN probe_descriptor_size = 0;
  uint32_t probe_version = 0;
  EFI_STATUS status =
      bs->GetMemoryMap(&probe_size, nullptr, &probe_key, &probe_descriptor_size, &probe_version);
  if (status != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;

  // A map that grows by more than the slack makes the read below fail with
  // EFI_BUFFER_TOO_SMALL; a sum that does not fit makes the pool fail.
  uint64_t buffer_size =
      (uint64_t)probe_size + (uint64_t)MEMORY_MAP_SLACK_DESCRIPTORS * probe_descriptor_size;
  uint64_t total = sizeof(boot_memory_map) + buffer_size;
  if (total > UINT32_MAX)
    return EFI_OUT_OF_RESOURCES;

  pool_block block;
  status = block.allocate(install ? EfiACPIReclaimMemory : EfiLoaderData, (uint32_t)total);
  if (status != EFI_SUCCESS)
    return status;
  boot_memory_map *m = block.get<boot_memory_map>();

  if (install) {
    status = bs->InstallConfigurationTable(&KESTU_BOOT_MEMORY_MAP_TABLE_GUID, m);
    if (status != EFI_SUCCESS)
      return status;
  }

  m->buffer_size = (uint32_t)buffer_size;
  m->descriptor_size = (uint32_t)probe_descriptor_size;
  m->descriptor_version = probe_version;
  m->map_key = 0;
  status = read_memory_map_into(m);
  if (status != EFI_SUCCESS) {
    // Never leave a record installed whose map was not read.
    if (install)
      bs->InstallConfigurationTable(&KESTU_BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
    return status;
  }
  *out = block.release<boot_memory_map>();
  return EFI_SUCCESS;
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t highest)
{
  EFI_PHYSICAL_ADDRESS where = page_ceiling(highest);
  EFI_STATUS status =
      boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &where);
  if (status == EFI_SUCCESS)
    *address = low_word(where);
  return status;
}

void free_pages_sized(uint32_t size, uint32_t address)
{
  if (size == 0)
    return;
  boot_services()->FreePages(address, pages_for(size));
}

void *find_configuration_table(EFI_GUID guid)
{
  const EFI_CONFIGURATION_TABLE *t = system_table->ConfigurationTable;
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; i++)
    if (guid_equal(t[i].VendorGuid, guid))
      return t[i].VendorTable;
  return nullptr;
}
