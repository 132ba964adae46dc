// Secure Boot key enrollment for the firmware tests: an EFI application
// that reads db.auth, KEK.auth and PK.auth (signed variable updates, made by
// the test with efitools from keys it generated) from the root of its own
// volume, writes them as the firmware's "db", "KEK" and "PK", prints what
// the firmware answered and the Secure Boot variables, and powers the
// machine off. PK goes last: writing it leaves setup mode. The variable
// store keeps the keys for the next start. Test tooling, not part of the
// image.
#include "efi_stub/core/firmware.h"
#include "efi_stub/core/log.h"
#include "platform/efi/proto/file.h"
#include "platform/efi/proto/loaded_image.h"

namespace {

constexpr uint32_t EFI_RESET_SHUTDOWN = 2;
typedef void(EFIAPI *reset_system_fn)(uint32_t type, EFI_STATUS status, UINTN size,
                                      const void *data);

constexpr uint32_t EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;

// The vendor of "db" (and "dbx").
constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID =
    EFI_GUID_INIT(0xd719b2cb, 0x3d3a, 0x4596, 0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f);

struct key_file {
  const char *label;
  const CHAR16 *file;
  const CHAR16 *variable;
  const EFI_GUID *vendor;
};

constexpr key_file key_files[] = {
    {"db", u"db.auth", u"db", &EFI_IMAGE_SECURITY_DATABASE_GUID},
    {"KEK", u"KEK.auth", u"KEK", &EFI_GLOBAL_VARIABLE},
    {"PK", u"PK.auth", u"PK", &EFI_GLOBAL_VARIABLE},
};

constexpr UINTN KEY_FILE_MAX = 16384;

// The whole file into buffer; its length, or 0 when it cannot be read.
UINTN read_file(EFI_FILE_PROTOCOL *root, const CHAR16 *name, uint8_t *buffer)
{
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS s = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (s != EFI_SUCCESS) {
    log_message("enroll: open 0x%lx\n", (unsigned long)s);
    return 0;
  }
  UINTN n = KEY_FILE_MAX;
  s = file->Read(file, &n, buffer);
  file->Close(file);
  if (s != EFI_SUCCESS || n == KEY_FILE_MAX) {
    log_message("enroll: read 0x%lx size %u\n", (unsigned long)s, (uint32_t)n);
    return 0;
  }
  return n;
}

void show_variable(const char *label, const CHAR16 *name)
{
  uint8_t value = 0xff;
  UINTN size = 1;
  uint32_t attributes = 0;
  EFI_STATUS s =
      runtime_services()->GetVariable(name, &EFI_GLOBAL_VARIABLE, &attributes, &size, &value);
  log_message("enroll: %s %u (0x%lx)\n", label, (uint32_t)value, (unsigned long)s);
}

}  // namespace

extern "C" EFI_STATUS efi_enroll_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st)
{
  system_table = st;
  log_level = 10;
  log_message("enroll: start\n");
  show_variable("SetupMode", u"SetupMode");

  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr;
  uint8_t *buffer = nullptr;
  if (boot_services()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li) ==
          EFI_SUCCESS &&
      boot_services()->HandleProtocol(li->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                      (void **)&fs) == EFI_SUCCESS &&
      fs->OpenVolume(fs, &root) == EFI_SUCCESS &&
      boot_services()->AllocatePool(EfiLoaderData, KEY_FILE_MAX, (void **)&buffer) == EFI_SUCCESS) {
    for (const key_file &k : key_files) {
      UINTN n = read_file(root, k.file, buffer);
      if (n == 0)
        break;
      EFI_STATUS s = runtime_services()->SetVariable(
          k.variable, k.vendor,
          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
              EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
          n, buffer);
      log_message("enroll: %s 0x%lx\n", k.label, (unsigned long)s);
      if (s != EFI_SUCCESS)
        break;
    }
    boot_services()->FreePool(buffer);
    root->Close(root);
  } else {
    log_message("enroll: no volume\n");
  }

  show_variable("SetupMode", u"SetupMode");
  show_variable("SecureBoot", u"SecureBoot");
  log_message("enroll: done\n");
  ((reset_system_fn)runtime_services()->ResetSystem)(EFI_RESET_SHUTDOWN, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
