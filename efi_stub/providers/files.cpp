// The file loader: every file that an option names in the raw UTF-16 load
// options, concatenated into one EfiLoaderData page allocation.
#include "efi_stub/providers/files.h"

#include <string.h>

#include "efi_stub/core/data.h"
#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/core/owned.h"

STUB_DATA(dp_from_text_cache) EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *dp_from_text_cache = nullptr;

void load_options_hook(void **, uint32_t *) {}

namespace {

constexpr CHAR16 UNIT_NUL = 0x00;
constexpr CHAR16 UNIT_LINE_FEED = 0x0a;
constexpr CHAR16 UNIT_BLANK = 0x20;
constexpr CHAR16 UNIT_SLASH = 0x2f;
constexpr CHAR16 UNIT_BACKSLASH = 0x5c;

constexpr uint32_t NAME_AREA_BYTES = sizeof(file_info_area::name);
// A file-path node's text is cut to what the name area holds with its NUL.
constexpr uint32_t PATH_TEXT_MAX_BYTES = FILE_NAME_MAX_UNITS * sizeof(CHAR16);

STUB_DATA(file_info_buffer) file_info_area file_info_buffer = {};

// The load options may sit at any byte address: units are read bytewise,
// little-endian.
CHAR16 unit_at(const uint8_t *text, uint32_t index)
{
  return (CHAR16)(text[2 * index] | text[2 * index + 1] << 8);
}

// The units of the load options not yet searched.
struct option_text {
  const uint8_t *units;
  uint32_t left;
};

// Finds the option in the text and copies the name behind it into `name`
// (NUL-terminated). The text then begins after the name and its terminator.
// False when the option is not found (followed by at least one unit).
bool take_next_name(option_text *text, const CHAR16 *option, uint32_t option_bytes, CHAR16 *name)
{
  uint32_t option_units = option_bytes / 2;
  uint32_t p = 0;
  for (;; p++) {
    if (option_units >= text->left || p >= text->left - option_units)
      return false;
    if (memcmp(text->units + 2 * p, option, option_bytes) == 0)
      break;
  }
  uint32_t i = p + option_units;
  while (i < text->left) {
    CHAR16 u = unit_at(text->units, i);
    if (u != UNIT_BACKSLASH && u != UNIT_SLASH)
      break;
    i++;
  }
  uint32_t length = 0;
  for (uint32_t read = 0; read < FILE_NAME_MAX_UNITS && i < text->left; read++) {
    CHAR16 u = unit_at(text->units, i++);
    if (u == UNIT_NUL || u == UNIT_BLANK || u == UNIT_LINE_FEED)
      break;
    name[length++] = u;
  }
  name[length] = UNIT_NUL;
  text->units += 2 * i;
  text->left -= i;
  return true;
}

// Closes a file handle on every way out.
class file_handle {
 public:
  file_handle() = default;
  file_handle(const file_handle &) = delete;
  file_handle &operator=(const file_handle &) = delete;
  ~file_handle()
  {
    if (file_ != nullptr)
      file_->Close(file_);
  }
  EFI_FILE_PROTOCOL *get() const { return file_; }
  EFI_FILE_PROTOCOL **out() { return &file_; }

 private:
  EFI_FILE_PROTOCOL *file_ = nullptr;
};

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, file_handle *root)
{
  EFI_STATUS status = fs->OpenVolume(fs, root->out());
  if (status != EFI_SUCCESS) {
    *root->out() = nullptr;
    return log_error(status, "Failed to open volume\n");
  }
  return EFI_SUCCESS;
}

// The volume that the name reaches as a device-path text. A file-path node
// behind the volume replaces the name with its path text. EFI_UNSUPPORTED
// or EFI_NOT_FOUND: the name names no volume.
EFI_STATUS open_named_volume(CHAR16 *name, file_handle *root)
{
  EFI_BOOT_SERVICES *bs = boot_services();
  if (dp_from_text_cache == nullptr) {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *from_text = nullptr;
    EFI_STATUS status =
        bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, (void **)&from_text);
    if (status != EFI_SUCCESS || from_text == nullptr)
      return EFI_UNSUPPORTED;
    dp_from_text_cache = from_text;
  }

  // The converted path is the converter's pool block, ours to free.
  EFI_DEVICE_PATH_PROTOCOL *path = dp_from_text_cache->ConvertTextToDevicePath(name);
  if (path == nullptr)
    return EFI_NOT_FOUND;
  pool_block path_block(path);
  EFI_DEVICE_PATH_PROTOCOL *rest = path;
  EFI_HANDLE handle = nullptr;
  if (bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &handle) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  if (bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs) !=
      EFI_SUCCESS)
    return EFI_NOT_FOUND;

  // A node shorter than its own header is no file path either.
  uint32_t node_bytes = rest->Length[0] | rest->Length[1] << 8;
  if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP ||
      node_bytes < sizeof(EFI_DEVICE_PATH_PROTOCOL))
    return log_warning(EFI_LOAD_ERROR, "Unexpected device path node type: (%x, %x)\n", rest->Type,
                       rest->SubType);
  uint32_t text_bytes = node_bytes - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (text_bytes > PATH_TEXT_MAX_BYTES)
    text_bytes = PATH_TEXT_MAX_BYTES;
  text_bytes &= ~1u;
  memcpy(name, rest + 1, text_bytes);
  name[text_bytes / 2] = UNIT_NUL;
  static_assert(PATH_TEXT_MAX_BYTES + sizeof(CHAR16) == NAME_AREA_BYTES);

  return open_volume(fs, root);
}

// The loaded files so far.
struct loaded_files {
  uint32_t address = 0;    // the allocation; 0 until the first byte
  uint32_t allocated = 0;  // bytes it was sized for (0: none)
  uint32_t total = 0;      // bytes loaded, one file after the other
};

// Pages for `size` bytes, below the soft limit when one is set apart from
// the hard one and there is room, else below the hard limit.
EFI_STATUS allocate_files(uint32_t size, uint32_t soft_limit, uint32_t hard_limit,
                          uint32_t *address)
{
  if (soft_limit < hard_limit) {
    EFI_STATUS status = alloc_pages_below(size, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES)
      return status;
  }
  return alloc_pages_below(size, address, hard_limit);
}

// Opens the named file and appends it to the loaded files. On failure the
// loaded files are as they were, apart from an allocation that grew (then
// `files` holds the grown one).
EFI_STATUS load_one_file(EFI_LOADED_IMAGE_PROTOCOL *image, CHAR16 *name, uint32_t soft_limit,
                         uint32_t hard_limit, loaded_files *files)
{
  EFI_BOOT_SERVICES *bs = boot_services();
  file_handle root;
  EFI_STATUS status = open_named_volume(name, &root);
  if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    status = bs->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                (void **)&fs);
    if (status != EFI_SUCCESS)
      return log_error(status, "Failed to handle fs_proto\n");
    status = open_volume(fs, &root);
  }
  if (status != EFI_SUCCESS)
    return status;

  for (CHAR16 *u = name; *u != UNIT_NUL; u++)
    if (*u == UNIT_SLASH)
      *u = UNIT_BACKSLASH;

  file_handle file;
  status = root.get()->Open(root.get(), file.out(), name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    *file.out() = nullptr;
    return log_error(status, "Failed to open file: %ls\n", name);
  }

  UINTN info_bytes = sizeof file_info_buffer;
  status = file.get()->GetInfo(file.get(), &EFI_FILE_INFO_ID, &info_bytes, &file_info_buffer);
  if (status != EFI_SUCCESS)
    return log_error(status, "Failed to get file info\n");
  uint64_t file_size;
  memcpy(&file_size, file_info_buffer.header + offsetof(EFI_FILE_INFO, FileSize), sizeof file_size);

  // The concatenation is addressed in 32 bits: what would pass 4 GiB cannot
  // be placed.
  if (file_size > 0xffffffffu - files->total)
    return log_error(EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files\n");
  uint32_t size = (uint32_t)file_size;
  uint32_t new_total = files->total + size;

  if (pages_for(new_total) > pages_for(files->total)) {
    uint32_t grown = 0;
    status = allocate_files(new_total, soft_limit, hard_limit, &grown);
    if (status != EFI_SUCCESS)
      return log_error(status, "Failed to allocate memory for files\n");
    if (files->allocated != 0) {
      memcpy(phys_to_ptr(grown), phys_to_ptr(files->address), files->total);
      free_pages_sized(files->allocated, files->address);
    }
    files->address = grown;
    files->allocated = new_total;
  }

  uint32_t remaining = size;
  while (remaining != 0) {
    uint8_t *destination = (uint8_t *)phys_to_ptr(files->address) + (new_total - remaining);
    UINTN bytes = remaining;
    status = file.get()->Read(file.get(), &bytes, destination);
    // A file shorter than its size, or a Read that claims more than it was
    // asked for, ends the load like a failing Read.
    if (status == EFI_SUCCESS && bytes == 0)
      status = EFI_END_OF_FILE;
    if (status == EFI_SUCCESS && bytes > remaining)
      status = EFI_DEVICE_ERROR;
    if (status != EFI_SUCCESS)
      return log_error(status, "Failed to read file\n");
    remaining -= (uint32_t)bytes;
  }
  files->total = new_total;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                                  uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                  uint32_t *address, uint32_t *size)
{
  if (address == nullptr || size == nullptr)
    return EFI_INVALID_PARAMETER;

  void *options = image->LoadOptions;
  uint32_t options_bytes = image->LoadOptionsSize;
  load_options_hook(&options, &options_bytes);
  option_text text = {(const uint8_t *)options, options_bytes / 2};

  loaded_files files;
  while (take_next_name(&text, option, option_bytes, file_info_buffer.name)) {
    EFI_STATUS status = load_one_file(image, file_info_buffer.name, soft_limit, hard_limit, &files);
    if (status != EFI_SUCCESS) {
      free_pages_sized(files.allocated, files.address);
      return status;
    }
  }

  *address = files.address;
  *size = files.total;
  return files.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}
