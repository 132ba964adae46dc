// Fuzz target: the option parser with the video parser behind it, and the
// text routines on their own. The input is a command line of any bytes
// (a NUL ends it early); it lives in an exactly sized block, and so does the
// parser's working copy, so AddressSanitizer sees any access behind either.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "efi_stub/core/log.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/text.h"
#include "efi_stub/fuzz/fuzz_require.h"
#include "efi_stub/providers/video.h"
#include "efi_stub/tests/pool_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  pool_firmware firmware;
  log_level = 7;
  novamap_flag = 0;
  noinitrd_flag = 0;
  disable_pci_dma_flag = 0;
  video_request = {};

  std::vector<char> line(data, data + size);
  line.push_back(0);
  std::vector<char> before = line;
  REQUIRE(parse_boot_options(line.data()) == EFI_SUCCESS);
  REQUIRE(line == before);
  REQUIRE(firmware.allocations == 1 && firmware.frees == 1);
  REQUIRE(log_level == 4 || log_level == 7 || log_level == 10);
  REQUIRE(novamap_flag <= 1 && noinitrd_flag <= 1 && disable_pci_dma_flag <= 1);
  REQUIRE(video_request.kind <= VIDEO_REQUEST_LIST);
  REQUIRE(video_request.pixel_format >= -1 && video_request.pixel_format <= 1);

  // The tokeniser over the whole text: every token, value and next position
  // stays inside the text.
  size_t length = strlen(line.data());
  char *text = static_cast<char *>(malloc(length + 1));
  memcpy(text, line.data(), length + 1);
  char *position = skip_whitespace(text);
  while (*position != 0) {
    char *name;
    char *value;
    char *next = split_next_parameter(position, &name, &value);
    REQUIRE(next > position && next <= text + length);
    REQUIRE(name >= position && name <= text + length);
    REQUIRE(value == nullptr || (value > name && value <= text + length));
    position = next;
  }
  free(text);

  // The video grammar and the number reader straight on the input.
  parse_video_options(line.data());
  REQUIRE(video_request.kind <= VIDEO_REQUEST_LIST);
  const char *end;
  uint32_t base = size == 0 ? 0 : data[0] % 17;
  parse_unsigned_number(line.data(), &end, base);
  REQUIRE(end >= line.data() && end <= line.data() + length);
  list_contains_item(line.data(), "debug");
  return 0;
}
