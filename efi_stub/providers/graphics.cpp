// Graphics output: the choice of the firmware's graphics output, the mode
// that "video=efifb:" asks for, the mode list with its key wait, and the
// display-information record for the kernel.
#include "efi_stub/providers/graphics.h"

#include <string.h>

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/owned.h"
#include "efi_stub/core/table_guids.h"
#include "efi_stub/providers/video.h"

namespace {

// A mode is usable when the frame buffer can be drawn into directly: the
// two 8-bit orders and PixelBitMask. PixelBltOnly and the values above are
// not; a value with the top bit set passes.
bool usable_format(uint32_t pixel_format) { return (int32_t)pixel_format <= (int32_t)PixelBitMask; }

uint8_t mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
  const EFI_PIXEL_BITMASK &m = info.PixelInformation;
  return pixel_bits_for_format(info.PixelFormat, m.RedMask, m.GreenMask, m.BlueMask,
                               m.ReservedMask);
}

// QueryMode(n) into *out; the firmware's record goes back at once.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t n,
                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *out)
{
  UINTN info_size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  EFI_STATUS status = gop->QueryMode(gop, n, &info_size, &info);
  if (status != EFI_SUCCESS)
    return status;
  *out = *info;
  boot_services()->FreePool(info);
  return EFI_SUCCESS;
}

// The first usable graphics output whose handle carries the console-out
// device tag, else the first usable one, else null.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_graphics_output(const EFI_HANDLE *handles, uint32_t count,
                                                     const EFI_GUID *gop_guid)
{
  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
    if (bs->HandleProtocol(handles[i], gop_guid, (void **)&gop) != EFI_SUCCESS)
      continue;
    if (!usable_format(gop->Mode->Info->PixelFormat))
      continue;
    void *console_out = nullptr;
    if (bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console_out) == EFI_SUCCESS)
      return gop;
    if (first == nullptr)
      first = gop;
  }
  return first;
}

// The target for "mode=N"; a refused request keeps the current mode.
uint32_t mode_for_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t n)
{
  uint32_t current = gop->Mode->Mode;
  if (n == current)
    return current;
  if (n >= gop->Mode->MaxMode) {
    log_message(LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  if (query_mode(gop, n, &info) != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!usable_format(info.PixelFormat)) {
    log_message(LOG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return n;
}

bool matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
  const video_request_record &r = video_request;
  return info.HorizontalResolution == r.mode_or_width && info.VerticalResolution == r.height &&
         (r.pixel_format < 0 || (uint32_t)r.pixel_format == info.PixelFormat) &&
         (r.depth == 0 || r.depth == mode_depth(info));
}

// The target for "WxH[-rgb|-bgr|-D]": the current mode when it matches,
// else the first matching usable mode.
uint32_t mode_for_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
  if (matches_resolution(*mode->Info))
    return mode->Mode;
  for (uint32_t n = 0; n < mode->MaxMode; n++) {
    if (n == mode->Mode)
      continue;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (query_mode(gop, n, &info) != EFI_SUCCESS || !usable_format(info.PixelFormat))
      continue;
    if (matches_resolution(info))
      return n;
  }
  log_message(LOG_ERROR "ERROR: Couldn't find requested mode\n");
  return mode->Mode;
}

// The largest area wins, then the greatest depth; on a full tie the current
// mode, then the lower number, stays.
uint32_t mode_for_auto(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
  uint32_t best = mode->Mode;
  uint32_t best_area = mode->Info->HorizontalResolution * mode->Info->VerticalResolution;
  uint8_t best_depth = mode_depth(*mode->Info);
  for (uint32_t n = 0; n < mode->MaxMode; n++) {
    if (n == mode->Mode)
      continue;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (query_mode(gop, n, &info) != EFI_SUCCESS || !usable_format(info.PixelFormat))
      continue;
    uint32_t area = info.HorizontalResolution * info.VerticalResolution;
    uint8_t depth = mode_depth(info);
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = n;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

// Format word, unusable mark and shown depth of one line of the mode list.
struct mode_line_fields {
  const char *word;
  char mark;
  uint8_t depth;
};

mode_line_fields describe_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
  switch ((int32_t)info.PixelFormat) {
  case PixelRedGreenBlueReserved8BitPerColor:
    return {"rgb", ' ', 0};
  case PixelBlueGreenRedReserved8BitPerColor:
    return {"bgr", ' ', 0};
  case PixelBitMask:
    return {"", ' ', mode_depth(info)};
  case PixelBltOnly:
    return {"blt", '-', 0};
  default:
    return {"xxx", usable_format(info.PixelFormat) ? ' ' : '-', 0};
  }
}

// Prints every mode the firmware can describe, then waits for a key or
// 10 seconds so that the list can be read.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
  log_message("Available graphics modes are 0-%u\n", mode->MaxMode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t n = 0; n < mode->MaxMode; n++) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (query_mode(gop, n, &info) != EFI_SUCCESS)
      continue;
    mode_line_fields f = describe_mode(info);
    log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == mode->Mode ? '*' : ' ',
                f.mark, info.HorizontalResolution, info.VerticalResolution, f.word, f.depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  EFI_STATUS status = wait_for_key_timeout(MODE_LIST_KEY_WAIT_US, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    log_message(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(MODE_LIST_KEY_WAIT_US);
  }
}

void set_colour_layout(display_info *info, uint8_t red_pos, uint8_t blue_pos)
{
  info->red_size = 8;
  info->red_pos = red_pos;
  info->green_size = 8;
  info->green_pos = 8;
  info->blue_size = 8;
  info->blue_pos = blue_pos;
  info->reserved_size = 8;
  info->reserved_pos = 24;
}

// The record from the mode that is current now.
void fill_display_info(display_info *info, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *m = mode->Info;
  info->display_kind = DISPLAY_KIND_FRAME_BUFFER;
  info->width = (uint16_t)m->HorizontalResolution;
  info->height = (uint16_t)m->VerticalResolution;
  if (m->PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK &masks = m->PixelInformation;
    mask_to_pos_size(masks.RedMask, &info->red_pos, &info->red_size);
    mask_to_pos_size(masks.GreenMask, &info->green_pos, &info->green_size);
    mask_to_pos_size(masks.BlueMask, &info->blue_pos, &info->blue_size);
    mask_to_pos_size(masks.ReservedMask, &info->reserved_pos, &info->reserved_size);
    uint32_t bits = info->red_size + info->green_size + info->blue_size + info->reserved_size;
    info->bits_per_pixel = (uint16_t)bits;
    info->line_length = (uint16_t)((m->PixelsPerScanLine * bits) >> 3);
  } else {
    if (m->PixelFormat == PixelRedGreenBlueReserved8BitPerColor)
      set_colour_layout(info, 0, 16);
    else
      set_colour_layout(info, 16, 0);
    info->bits_per_pixel = 32;
    info->line_length = (uint16_t)(m->PixelsPerScanLine * 4);
  }
  info->size = (uint32_t)info->line_length * info->height;
  uint64_t base = mode->FrameBufferBase;
  info->base_low = (uint32_t)base;
  info->base_high = (uint32_t)(base >> 32);
  info->capabilities = DISPLAY_CAP_PRESENT | (info->base_high != 0 ? DISPLAY_CAP_BASE_ABOVE_4G : 0);
  info->always_one = 1;
}

}  // namespace

uint8_t pixel_bits_for_format(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                              uint32_t blue_mask, uint32_t reserved_mask)
{
  if (pixel_format != PixelBitMask)
    return 32;
  uint8_t pos, size;
  mask_to_pos_size(red_mask | green_mask | blue_mask | reserved_mask, &pos, &size);
  return size;
}

void mask_to_pos_size(uint32_t mask, uint8_t *pos, uint8_t *size)
{
  if (mask == 0) {
    *pos = 0;
    *size = 0;
    return;
  }
  uint32_t lowest = (uint32_t)__builtin_ctz(mask);
  uint32_t highest = 31 - (uint32_t)__builtin_clz(mask);
  *pos = (uint8_t)lowest;
  *size = (uint8_t)(highest + 1 - lowest);
}

EFI_STATUS wait_for_key_timeout(uint32_t timeout_us, EFI_INPUT_KEY *key)
{
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = system_table->ConIn;
  if (con_in == nullptr)
    return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS)
    return status;
  // The timer counts 100-nanosecond units.
  status = bs->SetTimer(timer, TimerRelative, (uint64_t)timeout_us * 10);
  if (status == EFI_SUCCESS) {
    EFI_EVENT events[2] = {con_in->WaitForKey, timer};
    UINTN index = 0;
    status = bs->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS)
      status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
  }
  bs->CloseEvent(timer);
  return status;
}

display_info *create_display_info_table()
{
  pool_block block;
  if (block.allocate(EfiACPIReclaimMemory, sizeof(display_info)) != EFI_SUCCESS)
    return nullptr;
  memset(block.get(), 0, sizeof(display_info));
  // Installed before it is filled: the kernel reads it only after the stub.
  if (boot_services()->InstallConfigurationTable(&KESTU_DISPLAY_INFO_TABLE_GUID, block.get()) !=
      EFI_SUCCESS)
    return nullptr;
  return static_cast<display_info *>(block.release());
}

void remove_display_info_table(display_info *info)
{
  if (info == nullptr)
    return;
  EFI_STATUS status =
      boot_services()->InstallConfigurationTable(&KESTU_DISPLAY_INFO_TABLE_GUID, nullptr);
  // An entry that stayed would point at freed pool: then the record stays
  // too (64 bytes), and whoever reads the table still reads our record.
  if (status != EFI_SUCCESS && status != EFI_NOT_FOUND)
    return;
  boot_services()->FreePool(info);
}

EFI_STATUS setup_graphics_output(display_info *info, const EFI_GUID *gop_guid,
                                 uint32_t handle_buffer_size)
{
  pool_block handles;
  EFI_STATUS status = handles.allocate(EfiLoaderData, handle_buffer_size);
  if (status != EFI_SUCCESS)
    return status;
  UINTN size = handle_buffer_size;
  status = boot_services()->LocateHandle(ByProtocol, gop_guid, nullptr, &size,
                                         handles.get<EFI_HANDLE>());
  if (status != EFI_SUCCESS)
    return status;
  // Never walk past the buffer, whatever size the firmware reports.
  if (size > handle_buffer_size)
    size = handle_buffer_size;

  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_graphics_output(
      handles.get<EFI_HANDLE>(), (uint32_t)(size / sizeof(EFI_HANDLE)), gop_guid);
  if (gop == nullptr)
    return EFI_NOT_FOUND;

  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = gop->Mode;
  uint32_t target = mode->Mode;
  switch (video_request.kind) {
  case VIDEO_REQUEST_MODE:
    target = mode_for_number(gop, video_request.mode_or_width);
    break;
  case VIDEO_REQUEST_RESOLUTION:
    target = mode_for_resolution(gop);
    break;
  case VIDEO_REQUEST_AUTO:
    target = mode_for_auto(gop);
    break;
  case VIDEO_REQUEST_LIST:
    list_modes(gop);
    break;
  default:
    break;
  }
  if (target != mode->Mode && gop->SetMode(gop, target) != EFI_SUCCESS)
    log_message(LOG_ERROR "ERROR: Failed to set requested mode\n");

  // Whatever is current now, after a failed SetMode too.
  fill_display_info(info, gop->Mode);
  return EFI_SUCCESS;
}
