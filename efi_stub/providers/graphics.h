// Graphics output and the display-information record handed to the kernel.
//
// The stub puts the firmware's graphics output into the mode that
// "video=efifb:" asked for and describes the resulting frame buffer in a
// 64-byte record, installed as the configuration table
// KESTU_DISPLAY_INFO_TABLE_GUID. The kernel reads it after boot services.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi_stub/core/providers.h"
#include "platform/efi/proto/graphics_output.h"
#include "platform/efi/proto/simple_text.h"

// Little-endian and packed: the two 32-bit words at 0x36 and 0x3a sit on
// 2-byte boundaries. Every field not named here stays 0 (the record is
// zero-filled when it is created).
struct __attribute__((packed)) display_info {
  uint8_t zero_00[15];
  uint8_t display_kind;  // DISPLAY_KIND_FRAME_BUFFER
  uint16_t zero_10;
  uint16_t width;           // pixels: low 16 bits of HorizontalResolution
  uint16_t height;          // pixels: low 16 bits of VerticalResolution
  uint16_t bits_per_pixel;  // sum of the four colour sizes
  uint32_t base_low;        // frame-buffer base, bits 0-31
  uint32_t size;            // line_length * height (not the firmware's size)
  uint32_t zero_20;
  uint16_t line_length;  // bytes per scan line
  uint8_t red_size;
  uint8_t red_pos;  // number of the lowest red bit
  uint8_t green_size;
  uint8_t green_pos;
  uint8_t blue_size;
  uint8_t blue_pos;
  uint8_t reserved_size;
  uint8_t reserved_pos;
  uint32_t zero_2e;
  uint16_t always_one;  // 1
  uint16_t zero_34;
  uint32_t capabilities;  // DISPLAY_CAP_*
  uint32_t base_high;     // frame-buffer base, bits 32-63
  uint16_t zero_3e;
};
static_assert(sizeof(display_info) == 64);
static_assert(offsetof(display_info, display_kind) == 0x0f);
static_assert(offsetof(display_info, zero_10) == 0x10);
static_assert(offsetof(display_info, width) == 0x12);
static_assert(offsetof(display_info, height) == 0x14);
static_assert(offsetof(display_info, bits_per_pixel) == 0x16);
static_assert(offsetof(display_info, base_low) == 0x18);
static_assert(offsetof(display_info, size) == 0x1c);
static_assert(offsetof(display_info, zero_20) == 0x20);
static_assert(offsetof(display_info, line_length) == 0x24);
static_assert(offsetof(display_info, red_size) == 0x26);
static_assert(offsetof(display_info, red_pos) == 0x27);
static_assert(offsetof(display_info, green_size) == 0x28);
static_assert(offsetof(display_info, green_pos) == 0x29);
static_assert(offsetof(display_info, blue_size) == 0x2a);
static_assert(offsetof(display_info, blue_pos) == 0x2b);
static_assert(offsetof(display_info, reserved_size) == 0x2c);
static_assert(offsetof(display_info, reserved_pos) == 0x2d);
static_assert(offsetof(display_info, zero_2e) == 0x2e);
static_assert(offsetof(display_info, always_one) == 0x32);
static_assert(offsetof(display_info, zero_34) == 0x34);
static_assert(offsetof(display_info, capabilities) == 0x36);
static_assert(offsetof(display_info, base_high) == 0x3a);
static_assert(offsetof(display_info, zero_3e) == 0x3e);

constexpr uint8_t DISPLAY_KIND_FRAME_BUFFER = 0x70;
constexpr uint32_t DISPLAY_CAP_PRESENT = 1u << 0;        // always set
constexpr uint32_t DISPLAY_CAP_BASE_ABOVE_4G = 1u << 1;  // base_high is not 0

// The list's key wait: how long it waits for a key, in microseconds.
constexpr uint32_t MODE_LIST_KEY_WAIT_US = 10000000;

// Waits for a key on the console input, at most `timeout_us`. EFI_SUCCESS
// with *key filled when one came, EFI_TIMEOUT when the time ran out,
// EFI_UNSUPPORTED without console input, else the failing call's status.
EFI_STATUS wait_for_key_timeout(uint32_t timeout_us, EFI_INPUT_KEY *key);

// Depth of a mode as mode choice and the mode list see it: 32 for every
// format but PixelBitMask; for that the span from the lowest to the highest
// bit set in any mask (0 when all masks are 0).
uint8_t pixel_bits_for_format(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                              uint32_t blue_mask, uint32_t reserved_mask);

// Lowest set bit of `mask` and the span up to its highest set bit, gaps
// included; both 0 for mask 0.
void mask_to_pos_size(uint32_t mask, uint8_t *pos, uint8_t *size);
