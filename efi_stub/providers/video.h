// The "video=efifb:..." option: which graphics mode the stub sets before it
// starts the kernel. The option parser hands over the text after "efifb:";
// the graphics set-up applies the request once, after all options.
#pragma once

#include <stdint.h>

#include "efi_stub/core/providers.h"

enum video_request_kind : uint32_t {
  VIDEO_REQUEST_NONE = 0,        // the firmware's current mode stays
  VIDEO_REQUEST_MODE = 1,        // a mode number
  VIDEO_REQUEST_RESOLUTION = 2,  // a resolution, optional pixel format or depth
  VIDEO_REQUEST_AUTO = 3,        // the largest mode
  VIDEO_REQUEST_LIST = 4,        // list the modes and wait for a key
};

// Each kind reads only its own fields; the others keep what earlier items
// wrote.
struct video_request_record {
  video_request_kind kind;
  uint32_t mode_or_width;  // mode number (MODE) or horizontal pixels (RESOLUTION)
  uint32_t height;         // vertical pixels (RESOLUTION)
  int32_t pixel_format;    // RESOLUTION: -1 any, 0 "rgb", 1 "bgr"
  uint8_t depth;           // RESOLUTION: bits per pixel, 0 for any
};

// All zero at start; written only by parse_video_options.
extern video_request_record video_request;
