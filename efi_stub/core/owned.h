// Owners for firmware allocations: a pool block or a page range that is
// freed on every early return unless the code hands it on with release().
// Move-only, no hidden cost beyond the one firmware call in the destructor.
#pragma once

#include <stdint.h>

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"

// A block from AllocatePool. Typed access through get<T>().
class pool_block {
 public:
  pool_block() = default;
  explicit pool_block(void *block) : block_(block) {}
  pool_block(const pool_block &) = delete;
  pool_block &operator=(const pool_block &) = delete;
  pool_block(pool_block &&other) : block_(other.release()) {}
  pool_block &operator=(pool_block &&other)
  {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ~pool_block() { reset(); }

  // AllocatePool(type, size) into this owner (which must be empty).
  EFI_STATUS allocate(EFI_MEMORY_TYPE type, uint32_t size)
  {
    void *block = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(type, size, &block);
    if (status == EFI_SUCCESS)
      reset(block);
    return status;
  }

  template <typename T = void>
  T *get() const
  {
    return static_cast<T *>(block_);
  }
  explicit operator bool() const { return block_ != nullptr; }

  // Hands the block on: the owner forgets it and frees nothing.
  template <typename T = void>
  T *release()
  {
    void *block = block_;
    block_ = nullptr;
    return static_cast<T *>(block);
  }
  // Frees what it holds (if anything) and takes `block`.
  void reset(void *block = nullptr)
  {
    if (block_ != nullptr)
      boot_services()->FreePool(block_);
    block_ = block;
  }

 private:
  void *block_ = nullptr;
};

// Pages from alloc_pages_below (or any EfiLoaderData page allocation whose
// size in bytes is known), freed with free_pages_sized.
class page_range {
 public:
  page_range() = default;
  page_range(uint32_t address, uint32_t size) : address_(address), size_(size) {}
  page_range(const page_range &) = delete;
  page_range &operator=(const page_range &) = delete;
  page_range(page_range &&other) : address_(other.address_), size_(other.size_) { other.size_ = 0; }
  ~page_range() { free_pages_sized(size_, address_); }

  // alloc_pages_below(size, highest) into this owner (which must be empty).
  EFI_STATUS allocate_below(uint32_t size, uint32_t highest)
  {
    uint32_t address = 0;
    EFI_STATUS status = alloc_pages_below(size, &address, highest);
    if (status == EFI_SUCCESS) {
      address_ = address;
      size_ = size;
    }
    return status;
  }

  uint32_t address() const { return address_; }
  uint32_t size() const { return size_; }
  explicit operator bool() const { return size_ != 0; }

  // Hands the pages on: nothing is freed. Returns the address.
  uint32_t release()
  {
    size_ = 0;
    return address_;
  }

 private:
  uint32_t address_ = 0;
  uint32_t size_ = 0;  // 0: owns nothing (free_pages_sized frees nothing)
};
