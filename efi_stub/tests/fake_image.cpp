// The running image for host tests (see fake_image.h).
#include "efi_stub/tests/fake_image.h"

#include "efi_stub/tests/fake_firmware.h"

// Stands in for the stack-guard switch: each call only flips a flag and logs its position,
// changing no guard word.
fake_image_state fake_image;

namespace {
// A result of 3 means after calls[2] and before calls[3]; 0 also covers no current firmware.
size_t call_count() { return fake_firmware::current ? fake_firmware::current->calls.size() : 0; }
}  // namespace

void rebase_stack_guard_word()
{
  fake_image.guard_rebased = true;
  fake_image.rebased_at.push_back(call_count());
}

void restore_stack_guard_word()
{
  fake_image.guard_rebased = false;
  fake_image.restored_at.push_back(call_count());
}
