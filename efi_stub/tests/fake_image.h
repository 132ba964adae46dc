// The running image for host tests: the extent the test chooses, and a
// record of the stack-guard word's rebase and restore (with the fake
// firmware's call count at each, to place them among the firmware calls).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "efi_stub/core/image.h"

struct fake_image_state {
  image_extent extent{0x20000000, 0x20001200, 0x20011200};
  bool guard_rebased = false;
  std::vector<size_t> rebased_at, restored_at;  // fake_firmware::calls.size()
};
extern fake_image_state fake_image;
