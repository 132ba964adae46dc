// A fake file-system volume (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and the
// EFI_FILE_PROTOCOL of its root and files) for the file loader's tests and
// fuzz target. Header-only and free of the fake firmware, so it works in
// every host build.
//
// Files are looked up by their exact name as Open gets it (the root opens
// as ""). The test controls what each file holds and what GetInfo reports as
// its size, how many bytes one Read hands out, and failures: `fail_on(op, n,
// status)` makes the n-th call (1-based, 0 = every call) of an operation
// answer `status`. Every handle that OpenVolume or Open gives out is
// counted until it is closed.
#pragma once

#include <string.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/efi/proto/file.h"

enum class volume_op { OpenVolume, Open, GetInfo, Read, Close, Count };

struct fake_file {
  std::vector<uint8_t> data;
  uint64_t reported_size = UINT64_MAX;  // GetInfo's FileSize; UINT64_MAX: data.size()
};

class fake_volume {
 public:
  fake_volume() { sfs.OpenVolume = open_volume; }
  ~fake_volume()
  {
    for (handle *h : live_)
      delete h;
  }
  fake_volume(const fake_volume &) = delete;
  fake_volume &operator=(const fake_volume &) = delete;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL sfs{};  // must stay the first member

  std::map<std::u16string, fake_file> files;
  // Consulted for names not in `files` (the fuzz target's generated files).
  std::function<bool(const std::u16string &, fake_file *)> lookup;
  uint32_t read_chunk = 0;  // most bytes one Read gives; 0: all asked for
  // A Read claims this many bytes more than it wrote (a broken driver).
  uint32_t read_overclaim = 0;

  // Asked first on every operation (the fake firmware records the volume's
  // calls with its own): true makes the operation answer *status at once.
  std::function<bool(volume_op, EFI_STATUS *status)> observer;

  std::vector<std::u16string> opened;  // every name Open was asked for
  std::vector<std::u16string> loaded;  // names opened with success, in order
  uint32_t calls[(int)volume_op::Count] = {};

  void fail_on(volume_op op, uint32_t nth, EFI_STATUS status)
  {
    failures_.push_back({op, nth, status});
  }
  size_t open_handles() const { return live_.size(); }

 private:
  struct handle {
    EFI_FILE_PROTOCOL proto;  // first member: the handle is its protocol
    fake_volume *volume;
    bool root;
    std::u16string name;
    fake_file file;
    uint64_t position;
  };
  struct failure {
    volume_op op;
    uint32_t nth;
    EFI_STATUS status;
  };
  std::vector<failure> failures_;
  std::set<handle *> live_;

  bool failing(volume_op op, EFI_STATUS *status)
  {
    if (observer && observer(op, status))
      return true;
    uint32_t nth = ++calls[(int)op];
    for (const failure &f : failures_)
      if (f.op == op && (f.nth == 0 || f.nth == nth)) {
        *status = f.status;
        return true;
      }
    return false;
  }

  handle *new_handle(bool root)
  {
    handle *h = new handle{};
    h->proto.Revision = 0x10000;
    h->proto.Open = open;
    h->proto.Close = close;
    h->proto.Read = read;
    h->proto.GetInfo = get_info;
    h->volume = this;
    h->root = root;
    live_.insert(h);
    return h;
  }

  static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self,
                                       EFI_FILE_PROTOCOL **root)
  {
    fake_volume *v = (fake_volume *)self;
    EFI_STATUS s;
    if (v->failing(volume_op::OpenVolume, &s))
      return s;
    *root = &v->new_handle(true)->proto;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out,
                                const CHAR16 *name, uint64_t mode, uint64_t)
  {
    handle *dir = (handle *)self;
    fake_volume *v = dir->volume;
    std::u16string n(name);
    v->opened.push_back(n);
    EFI_STATUS s;
    if (v->failing(volume_op::Open, &s))
      return s;
    if (!v->live_.count(dir) || !dir->root || mode != EFI_FILE_MODE_READ)
      return EFI_INVALID_PARAMETER;
    fake_file f;
    auto it = v->files.find(n);
    if (it != v->files.end())
      f = it->second;
    else if (!v->lookup || !v->lookup(n, &f))
      return EFI_NOT_FOUND;
    handle *h = v->new_handle(false);
    h->name = n;
    h->file = f;
    v->loaded.push_back(n);
    *out = &h->proto;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *self)
  {
    handle *h = (handle *)self;
    fake_volume *v = h->volume;
    EFI_STATUS s;
    bool fail = v->failing(volume_op::Close, &s);
    // A handle is gone after Close, whatever it answers.
    v->live_.erase(h);
    delete h;
    return fail ? s : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer)
  {
    handle *h = (handle *)self;
    fake_volume *v = h->volume;
    EFI_STATUS s;
    if (v->failing(volume_op::Read, &s))
      return s;
    if (h->root)
      return EFI_UNSUPPORTED;
    uint64_t left = h->file.data.size() - h->position;
    uint64_t n = *size;
    if (v->read_chunk && n > v->read_chunk)
      n = v->read_chunk;
    if (n > left)
      n = left;
    if (n)
      memcpy(buffer, h->file.data.data() + h->position, n);
    h->position += n;
    *size = (UINTN)(n ? n + v->read_overclaim : 0);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size,
                                    void *buffer)
  {
    handle *h = (handle *)self;
    fake_volume *v = h->volume;
    EFI_STATUS s;
    if (v->failing(volume_op::GetInfo, &s))
      return s;
    if (memcmp(type, &EFI_FILE_INFO_ID, sizeof *type) != 0)
      return EFI_UNSUPPORTED;
    // The name as the file system spells it: its last component.
    size_t cut = h->name.rfind(u'\\');
    std::u16string base = cut == std::u16string::npos ? h->name : h->name.substr(cut + 1);
    UINTN need = sizeof(EFI_FILE_INFO) + (base.size() + 1) * sizeof(CHAR16);
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO info{};
    info.Size = need;
    info.FileSize =
        h->file.reported_size == UINT64_MAX ? h->file.data.size() : h->file.reported_size;
    info.PhysicalSize = (info.FileSize + 511) & ~511ull;
    memcpy(buffer, &info, sizeof info);
    memcpy((uint8_t *)buffer + sizeof info, base.c_str(), (base.size() + 1) * sizeof(CHAR16));
    *size = need;
    return EFI_SUCCESS;
  }
};
