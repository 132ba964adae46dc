// The initial ramdisk, from the firmware's media device path (measured into
// the TPM) or from "initrd=" files, published for the kernel.
#include "efi_stub/providers/initrd.h"

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/owned.h"
#include "efi_stub/core/table_guids.h"
#include "platform/efi/proto/load_file2.h"

const initrd_device_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     KESTU_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

EFI_STATUS ramdisk_failed(EFI_STATUS status)
{
  return log_error(status, "Failed to load initrd: 0x%lx\n", (unsigned long)status);
}

// The ramdisk from LoadFile2 on its media device path, into pages at or
// below the hard limit that then belong to the caller. EFI_NOT_FOUND when
// the firmware offers none (or there is no room for it).
EFI_STATUS load_from_media_path(uint32_t hard_limit, uint32_t *address, uint32_t *size)
{
  EFI_BOOT_SERVICES *bs = boot_services();
  // The firmware only moves the pointer along the path; it writes nothing.
  EFI_DEVICE_PATH_PROTOCOL *rest =
      const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_media_device_path.vendor.Header);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &handle);
  if (status != EFI_SUCCESS)
    return status;
  EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
  status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&load_file);
  if (status != EFI_SUCCESS)
    return status;

  UINTN probe = 0;
  if (load_file->LoadFile(load_file, rest, 0, &probe, nullptr) != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  uint32_t bytes = (uint32_t)probe;
  page_range pages;
  status = pages.allocate_below(bytes, hard_limit);
  if (status != EFI_SUCCESS)
    return status;
  UINTN loaded = bytes;
  if (load_file->LoadFile(load_file, rest, 0, &loaded, phys_to_ptr(pages.address())) != EFI_SUCCESS)
    return EFI_LOAD_ERROR;

  log_message(LOG_INFO "Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path\n");
  if (bytes != 0 &&
      measure_buffer_to_pcr(pages.address(), bytes, MEASURED_EVENT_INITRD) == EFI_SUCCESS)
    log_message(LOG_INFO "Measured initrd data into PCR 9\n");
  *address = pages.address();
  *size = bytes;
  pages.release();
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit,
                                uint32_t hard_limit, initrd_location_record **out)
{
  if (noinitrd_flag)
    return EFI_SUCCESS;

  uint32_t address = 0;
  uint32_t size = 0;
  EFI_STATUS status = load_from_media_path(hard_limit, &address, &size);
  if (status == EFI_NOT_FOUND) {
    if (image == nullptr)
      return EFI_SUCCESS;
    status = load_files_from_option(image, u"initrd=", 14, soft_limit, hard_limit, &address, &size);
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
      return EFI_SUCCESS;
    if (status == EFI_SUCCESS)
      log_message(LOG_INFO "Loaded initrd from command line option\n");
  }
  if (status != EFI_SUCCESS)
    return ramdisk_failed(status);

  // From here on the pages and the record are the kernel's once installed.
  page_range pages(address, size);
  pool_block record;
  status = record.allocate(EfiLoaderData, sizeof(initrd_location_record));
  if (status != EFI_SUCCESS)
    return ramdisk_failed(status);
  initrd_location_record *location = record.get<initrd_location_record>();
  location->base = address;
  location->size = size;
  status = boot_services()->InstallConfigurationTable(&KESTU_EFI_INITRD_MEDIA_GUID, location);
  if (status != EFI_SUCCESS)
    return ramdisk_failed(status);

  record.release();
  pages.release();
  if (out != nullptr)
    *out = location;
  return EFI_SUCCESS;
}
