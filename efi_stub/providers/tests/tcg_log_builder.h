// Builds TPM event logs as firmware writes them: TCG 1.2 events (SHA-1,
// format 1) and crypto-agile logs (format 2) that open with the TCG "Spec ID Event"
// header, with the final-events table beside them. Little-endian, packed.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/efi/proto/tcg2.h"

struct tcg_algorithm {
  uint16_t id;
  uint16_t digest_size;
};

const tcg_algorithm TCG_SHA1 = {TPM_ALG_SHA1, 20};
const tcg_algorithm TCG_SHA256 = {TPM_ALG_SHA256, 32};
const tcg_algorithm TCG_SHA384 = {TPM_ALG_SHA384, 48};
const tcg_algorithm TCG_SHA512 = {TPM_ALG_SHA512, 64};

class tcg_log_builder {
 public:
  std::vector<uint8_t> bytes;
  std::vector<size_t> events;  // offset of each event

  void put8(uint8_t v) { bytes.push_back(v); }
  void put16(uint16_t v)
  {
    put8((uint8_t)v);
    put8((uint8_t)(v >> 8));
  }
  void put32(uint32_t v)
  {
    put16((uint16_t)v);
    put16((uint16_t)(v >> 16));
  }
  void put64(uint64_t v)
  {
    put32((uint32_t)v);
    put32((uint32_t)(v >> 32));
  }
  void put(const std::vector<uint8_t> &b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  // A digest: distinct bytes from the event's number and the algorithm.
  void digest(uint16_t size, uint8_t seed)
  {
    for (uint16_t i = 0; i < size; i++)
      put8((uint8_t)(seed * 31 + i));
  }

  // TCG_PCR_EVENT with a SHA-1 digest.
  void sha1_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data)
  {
    events.push_back(bytes.size());
    put32(pcr);
    put32(type);
    digest(20, (uint8_t)events.size());
    put32((uint32_t)data.size());
    put(data);
  }

  // The first event of a crypto-agile log: which digests follow.
  void spec_id_header(const std::vector<tcg_algorithm> &algorithms,
                      const char *signature = "Spec ID Event03")
  {
    events.push_back(bytes.size());
    put32(0);
    put32(EV_NO_ACTION);
    for (int i = 0; i < 20; i++)
      put8(0);
    put32((uint32_t)(28 + 4 * algorithms.size() + 1));
    uint8_t sig[16] = {};
    memcpy(sig, signature, strlen(signature) < 16 ? strlen(signature) + 1 : 16);
    for (uint8_t b : sig)
      put8(b);
    put32(0);  // platform class: client
    put8(0);   // spec version 2.0, errata 0
    put8(2);
    put8(0);
    put8(1);  // UINTN: 32 bits
    put32((uint32_t)algorithms.size());
    for (const tcg_algorithm &a : algorithms) {
      put16(a.id);
      put16(a.digest_size);
    }
    put8(0);  // no vendor information
  }

  // TCG_PCR_EVENT2 with one digest per algorithm, in the order given.
  void agile_event(uint32_t pcr, uint32_t type, const std::vector<tcg_algorithm> &algorithms,
                   const std::vector<uint8_t> &data)
  {
    events.push_back(bytes.size());
    put32(pcr);
    put32(type);
    put32((uint32_t)algorithms.size());
    for (const tcg_algorithm &a : algorithms) {
      put16(a.id);
      digest(a.digest_size, (uint8_t)(events.size() + a.id));
    }
    put32((uint32_t)data.size());
    put(data);
  }

  // A tagged event as the stub's own measurements log it.
  static std::vector<uint8_t> tagged(uint32_t id, const std::string &text)
  {
    tcg_log_builder b;
    b.put32(id);
    b.put32((uint32_t)text.size() + 1);
    for (char c : text)
      b.put8((uint8_t)c);
    b.put8(0);
    return b.bytes;
  }

  size_t last() const { return events.back(); }
};

// An EFI_TCG2_FINAL_EVENTS_TABLE: the 16-byte head and crypto-agile events.
class final_events_builder : public tcg_log_builder {
 public:
  explicit final_events_builder(uint64_t number_of_events)
  {
    put64(1);  // version
    put64(number_of_events);
  }
};
