// Boot options: a private copy of the command line is cut into tokens in
// place and the stub's own options are applied in the order they stand.
#include "efi_stub/core/options.h"

#include <string.h>

#include "efi_stub/core/data.h"
#include "efi_stub/core/log.h"
#include "efi_stub/core/owned.h"
#include "efi_stub/core/providers.h"
#include "efi_stub/core/text.h"

// Copies the command line into pool memory, cuts the copy into names and values, and turns the few
// recognised ones into flags, a log level or a video request. parse_boot_options makes the copy,
// then apply_boot_options calls split_next_parameter until the text ends. Cutting writes NULs into
// the text, so it must never run on the caller's line.
STUB_DATA(novamap_flag) uint8_t novamap_flag = 0;
STUB_DATA(noinitrd_flag) uint8_t noinitrd_flag = 0;
STUB_DATA(disable_pci_dma_flag) uint8_t disable_pci_dma_flag = 0;

namespace {

// Applies the items of "efi=": tested in a fixed order, whatever their order
// in the list, so "no_disable_early_pci_dma" always wins.
void apply_efi_items(const char *list)
{
  // "nochunk" is accepted and has no effect.
  if (list_contains_item(list, "novamap"))
    novamap_flag = 1;
  if (list_contains_item(list, "disable_early_pci_dma"))
    disable_pci_dma_flag = 1;
  if (list_contains_item(list, "no_disable_early_pci_dma"))
    disable_pci_dma_flag = 0;
  if (list_contains_item(list, "debug"))
    log_level = 10;
}

void apply_boot_options(char *copy)
{
  char *position = skip_whitespace(copy);
  while (*position != 0) {
    char *name;
    char *value;
    position = split_next_parameter(position, &name, &value);
    if (strcmp(name, "--") == 0) {
      // A bare "--" ends parsing, while "--=x" has a value and is passed over.
      if (value == nullptr)
        break;  // the rest belongs to the kernel's init
    } else if (strcmp(name, "nokaslr") == 0) {
      // accepted, no effect
    } else if (strcmp(name, "quiet") == 0) {
      // The later word wins: "quiet efi=debug" ends at 10, "efi=debug quiet" at 4.
      log_level = 4;
    } else if (strcmp(name, "noinitrd") == 0) {
      noinitrd_flag = 1;
    } else if (strcmp(name, "efi") == 0) {
      if (value != nullptr)
        apply_efi_items(value);
    } else if (strcmp(name, "video") == 0) {
      if (value != nullptr && has_prefix(value, "efifb:"))
        parse_video_options(value + 6);
    }
  }
}

}  // namespace

char *skip_whitespace(char *position)
{
  while (is_space(*position))
    position++;
  return position;
}

char *split_next_parameter(char *position, char **name, char **value)
{
  bool began_quoted = *position == '"';
  char *start = began_quoted ? position + 1 : position;
  bool quoted = began_quoted;
  char *separator = nullptr;
  char *stop = start;
  for (; *stop != 0; stop++) {
    // Blanks inside quotes stay in the token: efi="a b" quiet gives efi with value a b, then
    // quiet.
    if (!quoted && is_space(*stop))
      break;
    // Only the first '=' outside the token's first byte separates, so "=x" is a name without a
    // value.
    if (*stop == '"')
      quoted = !quoted;
    else if (*stop == '=' && separator == nullptr && stop != start)
      separator = stop;
  }

  *name = start;
  if (separator != nullptr) {
    *separator = 0;
    char *v = separator + 1;
    if (*v == '"') {
      v++;
      if (stop[-1] == '"')
        stop[-1] = 0;
    }
    *value = v;
  } else {
    *value = nullptr;
  }
  // For a lone quote ending the text, stop equals start and stop[-1] is the opening quote, hence
  // the guard.
  if (began_quoted && stop != start && stop[-1] == '"')
    stop[-1] = 0;

  // At the terminator stop must stay put, or the skip below would read past the text.
  if (*stop != 0) {
    *stop = 0;
    stop++;
  }
  return skip_whitespace(stop);
}

int list_contains_item(const char *list, const char *item)
{
  size_t length = strlen(item);
  const char *element = list;
  while (*element != 0) {
    // Matching only at element starts keeps "disable_early_pci_dma" from being found inside
    // "no_disable_early_pci_dma".
    if (strncmp(element, item, length) == 0 && (element[length] == ',' || element[length] == 0))
      return 1;
    while (*element != ',' && *element != 0)
      element++;
    if (*element == 0)
      return 0;
    element++;
  }
  return 0;
}

EFI_STATUS parse_boot_options(const char *line)
{
  if (line == nullptr)
    return EFI_SUCCESS;
  uint32_t length = 0;
  // The limit is tested first, so line[1023] is never read.
  while (length < BOOT_OPTIONS_MAX && line[length] != 0)
    length++;
  pool_block copy;
  EFI_STATUS status = copy.allocate(EfiLoaderData, length + 1);
  if (efi_error(status))
    return status;
  char *text = copy.get<char>();
  memcpy(text, line, length);
  text[length] = 0;
  // Names and values point into this block, which is freed on return.
  apply_boot_options(text);
  return EFI_SUCCESS;
}
