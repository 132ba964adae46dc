// The running image for host tests: a record of the stack-guard word's
// rebase and restore (with the fake
// firmware's call count at each, to place them among the firmware calls).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "efi_stub/core/image.h"

struct fake_image_state {
  bool guard_rebased = false;
  std::vector<size_t> rebased_at, restored_at;  // fake_firmware::calls.size()
};
extern fake_image_state fake_image;
