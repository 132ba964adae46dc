// TEMPORARY: stand-ins for steps other branches are building; removed once
// the real ones are on main.
#pragma once
#include <stdint.h>
#include "platform/efi/efi.h"
#include "platform/efi/proto/loaded_image.h"

EFI_STATUS build_device_tree_and_exit(EFI_HANDLE image_handle,
                                      EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                      uint32_t kernel_destination, const char *command_line);
