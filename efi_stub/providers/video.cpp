// The grammar of the "video=efifb:" value. Pure computation over the text:
// no messages, no failures.
#include "efi_stub/providers/video.h"

#include <string.h>

#include "efi_stub/core/data.h"
#include "efi_stub/core/text.h"

STUB_DATA(video_request) video_request_record video_request = {};

namespace {

bool is_decimal_digit(char byte) { return byte >= '0' && byte <= '9'; }

// A form counts only when it ends the item.
bool ends_item(const char *position) { return *position == ',' || *position == 0; }

// "WxH", "WxH-rgb", "WxH-bgr" or "WxH-D" at text (which starts with a
// digit); on success the request is written and *end is set after it.
bool parse_resolution(const char *text, const char **end)
{
  const char *p;
  uint64_t width = parse_unsigned_number(text, &p, 10);
  if (p[0] != 'x' || !is_decimal_digit(p[1]))
    return false;
  uint64_t height = parse_unsigned_number(p + 1, &p, 10);
  int32_t pixel_format = -1;
  uint64_t depth = 0;
  if (*p == '-') {
    if (has_prefix(p + 1, "rgb")) {
      pixel_format = 0;
      p += 4;
    } else if (has_prefix(p + 1, "bgr")) {
      pixel_format = 1;
      p += 4;
    } else if (is_decimal_digit(p[1])) {
      depth = parse_unsigned_number(p + 1, &p, 10);
    } else {
      return false;
    }
  }
  if (!ends_item(p))
    return false;
  video_request.kind = VIDEO_REQUEST_RESOLUTION;
  video_request.mode_or_width = static_cast<uint32_t>(width);
  video_request.height = static_cast<uint32_t>(height);
  video_request.pixel_format = pixel_format;
  video_request.depth = static_cast<uint8_t>(depth);
  *end = p;
  return true;
}

// One item at text; returns the position after the form when it was
// recognised, else null.
const char *parse_video_item(const char *text)
{
  const char *end;
  if (has_prefix(text, "mode=")) {
    uint64_t mode = parse_unsigned_number(text + 5, &end, 0);
    if (!ends_item(end))
      return nullptr;
    video_request.kind = VIDEO_REQUEST_MODE;
    video_request.mode_or_width = static_cast<uint32_t>(mode);
    return end;
  }
  if (is_decimal_digit(*text))
    return parse_resolution(text, &end) ? end : nullptr;
  if (has_prefix(text, "auto") && ends_item(text + 4)) {
    video_request.kind = VIDEO_REQUEST_AUTO;
    return text + 4;
  }
  if (has_prefix(text, "list") && ends_item(text + 4)) {
    video_request.kind = VIDEO_REQUEST_LIST;
    return text + 4;
  }
  return nullptr;
}

}  // namespace

void parse_video_options(const char *text)
{
  const char *position = text;
  while (*position != 0) {
    const char *end = parse_video_item(position);
    if (end == nullptr) {
      end = position;
      while (!ends_item(end))
        end++;
    }
    position = *end == ',' ? end + 1 : end;
  }
}
