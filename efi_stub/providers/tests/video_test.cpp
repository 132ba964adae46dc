// The "video=efifb:" grammar: every example, as a table from a known state.
#include "efi_stub/providers/video.h"

#include <gtest/gtest.h>

#include <initializer_list>

// gtest finds these through the record's own (global) namespace.
bool operator==(const video_request_record &a, const video_request_record &b)
{
  // All five fields count, so a parser that touches a field its item should leave alone fails the
  // comparison.
  return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
         a.pixel_format == b.pixel_format && a.depth == b.depth;
}

std::ostream &operator<<(std::ostream &os, const video_request_record &r)
{
  // The depth is converted so that it prints as a number and not as a character.
  return os << "{" << r.kind << ", " << r.mode_or_width << ", " << r.height << ", "
            << r.pixel_format << ", " << unsigned(r.depth) << "}";
}

namespace {

// A state no text produces by itself, to show what an item leaves alone.
constexpr video_request_record SENTINEL = {static_cast<video_request_kind>(99), 11, 22, 33, 44};

TEST(VideoOptions, Items)
{
  struct row {
    const char *text;
    video_request_record expect;
  };
  // A resolution sets all five fields, with -1 and 0 where no suffix is given; a mode sets the
  // kind and the first number; auto and list set the kind alone. Numbers wrap to their field:
  // depth 288 becomes 288 - 256 = 32, and 256 becomes 0. A mode number follows its prefix, so 0x10
  // is 16 and 010 is 8, while widths and heights are decimal.
  const row rows[] = {
      {"1024x768", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
      {"800x600-bgr", {VIDEO_REQUEST_RESOLUTION, 800, 600, 1, 0}},
      {"800x600-rgb", {VIDEO_REQUEST_RESOLUTION, 800, 600, 0, 0}},
      {"800x600-32", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 32}},
      {"800x600-0", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 0}},
      {"800x600-288", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 32}},
      {"800x600-256", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 0}},
      {"4294967297x0", {VIDEO_REQUEST_RESOLUTION, 1, 0, -1, 0}},   // low 32 bits
      {"0800x0600", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 0}},  // decimal, not octal
      {"mode=3", {VIDEO_REQUEST_MODE, 3, 22, 33, 44}},
      {"mode=3,", {VIDEO_REQUEST_MODE, 3, 22, 33, 44}},
      {"mode=", {VIDEO_REQUEST_MODE, 0, 22, 33, 44}},
      {"mode=0x10", {VIDEO_REQUEST_MODE, 16, 22, 33, 44}},
      {"mode=010", {VIDEO_REQUEST_MODE, 8, 22, 33, 44}},
      {"mode=0x", {static_cast<video_request_kind>(99), 11, 22, 33, 44}},  // ends at the 'x'
      {"auto", {VIDEO_REQUEST_AUTO, 11, 22, 33, 44}},
      {"list", {VIDEO_REQUEST_LIST, 11, 22, 33, 44}},
      {"foo,auto", {VIDEO_REQUEST_AUTO, 11, 22, 33, 44}},
      {",,auto", {VIDEO_REQUEST_AUTO, 11, 22, 33, 44}},
      {"list,auto", {VIDEO_REQUEST_AUTO, 11, 22, 33, 44}},
      {"auto,list", {VIDEO_REQUEST_LIST, 11, 22, 33, 44}},
      {"1024x768,mode=2", {VIDEO_REQUEST_MODE, 2, 768, -1, 0}},
      {"mode=2,1024x768", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
      {"auto,bogus", {VIDEO_REQUEST_AUTO, 11, 22, 33, 44}},
      {"800x600-bgr,x", {VIDEO_REQUEST_RESOLUTION, 800, 600, 1, 0}},
      {"list,", {VIDEO_REQUEST_LIST, 11, 22, 33, 44}},
  };
  for (const row &r : rows) {
    // The parser changes the global request in place, so without this reset a row would inherit
    // fields from the one before.
    video_request = SENTINEL;
    parse_video_options(r.text);
    EXPECT_EQ(video_request, r.expect) << r.text;
  }
}

TEST(VideoOptions, PassedOver)
{
  // An item must match as a whole, in lower case and without spaces. A bad ending discards all of
  // it: 800x600-rgbx does not even set the resolution, and mode=08 fails because 8 is no octal
  // digit.
  for (const char *text : {"",         ",",        ",,,",         "800X600",
                           "800x",     "800xabc",  "800x600-",    "800x600-rgbx",
                           "x600",     "800x600x", "800x600-32-", "mode=08",
                           "mode=3x",  "MODE=3",   "mode",        "auto2",
                           "autolist", "Auto",     "800 x600",    " auto",
                           "-1x2"}) {
    video_request = SENTINEL;
    parse_video_options(text);
    EXPECT_EQ(video_request, SENTINEL) << text;
  }
}

TEST(VideoOptions, LaterCallsBuildOnEarlierOnes)
{
  video_request = {};
  parse_video_options("");
  EXPECT_EQ(video_request.kind, VIDEO_REQUEST_NONE);
  parse_video_options("auto");
  parse_video_options("list");
  EXPECT_EQ(video_request.kind, VIDEO_REQUEST_LIST);
  parse_video_options("1024x768-bgr");
  parse_video_options("mode=5");
  // The resolution left 1024, 768, 1 and 0. The mode then replaced the kind and the 1024, while
  // height 768 and pixel format 1 stayed from the earlier call.
  EXPECT_EQ(video_request, (video_request_record{VIDEO_REQUEST_MODE, 5, 768, 1, 0}));
  // The request is global and outlives the test, so it is cleared again for whatever runs next.
  video_request = {};
}

}  // namespace
