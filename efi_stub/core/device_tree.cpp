// Builds the kernel's device tree and leaves boot services with it. Every
// libfdt call of the stub happens here or in the exit callback, before the
// hand-over.
#include "efi_stub/core/device_tree.h"

#include <libfdt.h>

#include "efi_stub/core/exit.h"
#include "efi_stub/core/firmware.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/providers.h"

namespace {

// What the failure endings give back.
struct tree_sources {
  uint32_t file_address;  // pages of a loaded "dtb=" file (0: none)
  uint32_t file_size;
  uint32_t tree;  // the 2 MiB buffer (0: not allocated)
  EFI_MEMORY_DESCRIPTOR *runtime_map;
};

EFI_STATUS release(const tree_sources &s)
{
  if (s.file_address != 0)
    free_pages_sized(s.file_size, s.file_address);
  if (!novamap_flag)
    boot_services()->FreePool(s.runtime_map);
  return log_error(EFI_LOAD_ERROR, "Failed to update FDT and exit boot services\n");
}

EFI_STATUS give_back_tree(const tree_sources &s)
{
  free_pages_sized(DEVICE_TREE_BUFFER_SIZE, s.tree);
  return release(s);
}

EFI_STATUS tree_failure(const tree_sources &s)
{
  log_message(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
  return give_back_tree(s);
}

// The source, copied into the buffer; false after logging its own message
// (the caller adds the construct message).
bool copy_source(void *tree, const void *source, uint32_t source_size, bool from_file)
{
  // A file too short for a header would be read past its end.
  if ((from_file && source_size < sizeof(fdt_header)) || fdt_check_header(source) != 0) {
    log_message(LOG_ERROR "ERROR: Device Tree header not valid!\n");
    return false;
  }
  if (source_size != 0 && source_size < fdt_totalsize(source)) {
    log_message(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
    return false;
  }
  // libfdt's copy sizes the reservation block from this count without
  // looking at its sign: an unterminated block would make it move a
  // negative length.
  if (fdt_num_mem_rsv(source) < 0)
    return false;
  return fdt_open_into(source, tree, DEVICE_TREE_BUFFER_SIZE) == 0;
}

bool create_empty_tree(void *tree)
{
  static const uint8_t TWO_CELLS[4] = {0, 0, 0, 2};
  if (fdt_create_empty_tree(tree, DEVICE_TREE_BUFFER_SIZE) != 0)
    return false;
  int root = fdt_path_offset(tree, "/");
  if (root < 0)
    return false;
  return fdt_setprop(tree, root, "#address-cells", TWO_CELLS, sizeof TWO_CELLS) == 0 &&
         fdt_setprop(tree, root, "#size-cells", TWO_CELLS, sizeof TWO_CELLS) == 0;
}

// No reservations, "/chosen" with the command line, the system table and
// the four memory-map placeholders of their final lengths, packed.
bool fill_tree(void *tree, const char *command_line)
{
  static const uint8_t ALL_ONES[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  for (int n = fdt_num_mem_rsv(tree) - 1; n >= 0; n--)
    if (fdt_del_mem_rsv(tree, n) != 0)
      return false;

  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0)
    chosen = fdt_add_subnode(tree, 0, "chosen");
  if (chosen < 0)
    return false;

  size_t line_length = strlen(command_line);
  if (line_length > 0 &&
      fdt_setprop(tree, chosen, "bootargs", command_line, (int)(line_length + 1)) != 0)
    return false;

  chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0)
    return false;
  uint8_t system_table_value[8] = {};
  uint32_t address = ptr_to_phys(system_table);
  for (int i = 0; i < 4; i++)
    system_table_value[4 + i] = (uint8_t)(address >> (24 - 8 * i));
  if (fdt_setprop(tree, chosen, "kestu,uefi-system-table", system_table_value, 8) != 0 ||
      fdt_setprop(tree, chosen, "kestu,uefi-mmap-start", ALL_ONES, 8) != 0 ||
      fdt_setprop(tree, chosen, "kestu,uefi-mmap-size", ALL_ONES, 4) != 0 ||
      fdt_setprop(tree, chosen, "kestu,uefi-mmap-desc-size", ALL_ONES, 4) != 0 ||
      fdt_setprop(tree, chosen, "kestu,uefi-mmap-desc-ver", ALL_ONES, 4) != 0)
    return false;

  return fdt_pack(tree) == 0;
}

}  // namespace

const void *find_firmware_device_tree(uint32_t *size)
{
  const void *table = find_configuration_table(EFI_DTB_TABLE_GUID);
  if (table == nullptr)
    return nullptr;
  if (fdt_check_header(table) != 0) {
    log_message(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = read_be32((const uint8_t *)table + 4);
  return table;
}

EFI_STATUS build_device_tree_and_exit(EFI_HANDLE image_handle,
                                      EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                      uint32_t kernel_destination, const char *command_line)
{
  tree_sources s = {};
  exit_context context = {};
  uint32_t descriptor_size = 0;
  uint32_t descriptor_version = 0;

  // Everything the exit step needs exists before the final map is taken.
  if (!novamap_flag) {
    EFI_STATUS status = alloc_runtime_map_buffer(&context.runtime_map, &context.runtime_map_bytes,
                                                 &descriptor_size, &descriptor_version);
    if (status != EFI_SUCCESS) {
      log_message(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
      return log_error(status, "Failed to update FDT and exit boot services\n");
    }
    s.runtime_map = context.runtime_map;
  }

  // A tree from the command line only when Secure Boot is known to be off.
  if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
    uint32_t address = 0;
    uint32_t size = 0;
    EFI_STATUS status =
        load_files_from_option(loaded_image, u"dtb=", 8, 0xffffffff, 0xffffffff, &address, &size);
    if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
      log_message(LOG_ERROR "ERROR: Failed to load device tree!\n");
      return release(s);
    }
    if (status == EFI_SUCCESS) {
      s.file_address = address;
      s.file_size = size;
    }
  } else if (strstr(command_line, "dtb=") != nullptr) {
    log_message(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
  }

  const void *source = nullptr;
  uint32_t source_size = 0;
  if (s.file_address != 0) {
    log_message(LOG_INFO "Using DTB from command line\n");
    source = phys_to_ptr(s.file_address);
    source_size = s.file_size;
  } else {
    source = find_firmware_device_tree(&source_size);
    if (source != nullptr)
      log_message(LOG_INFO "Using DTB from configuration table\n");
  }
  if (source == nullptr)
    log_message(LOG_INFO "Generating empty DTB\n");

  log_message(LOG_INFO "Exiting boot services...\n");

  EFI_STATUS status = alloc_pages_below(DEVICE_TREE_BUFFER_SIZE, &s.tree, 0xffffffff);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    return release(s);
  }
  void *tree = phys_to_ptr(s.tree);

  bool built = source != nullptr ? copy_source(tree, source, source_size, s.file_address != 0)
                                 : create_empty_tree(tree);
  if (!built || !fill_tree(tree, command_line))
    return tree_failure(s);

  context.device_tree = s.tree;
  status = exit_boot_services_retry(image_handle, &context, exit_callback_update_mmap_props);
  if (status != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Exit boot services failed.\n");
    return give_back_tree(s);
  }
  hand_over_after_exit(&context, descriptor_size, descriptor_version, kernel_destination);
}
