// A small LZMA encoder for the decoder's tests: it writes exactly the
// symbols a test asks for (literals, matches of any distance value, short
// and long repeats), so the decoder's distance tests and copy rules can be
// reached with data no real encoder would make. It keeps the same model
// record as the decoder and mirrors its decisions bit by bit.
#pragma once

#include <string.h>

#include "unpack/xz/tests/stream_builder.h"
#include "unpack/xz/xz_layers.h"

namespace xz_test {

class lzma_test_encoder {
 public:
  // lc = 3, lp = 0, pb = 2 (properties byte 0x5D).
  lzma_test_encoder()
  {
    uint16_t *p = &probs_.match_flags[0][0];
    for (uint32_t i = 0; i < LZMA_PROBABILITY_COUNT; ++i)
      p[i] = 0x400;
  }

  void literal(uint8_t byte)
  {
    bit(&probs_.match_flags[state_][ps()], 0);
    const uint32_t prev = window_.empty() ? 0 : window_.back();
    uint16_t *coder = probs_.literal_coders[prev >> 5];
    uint32_t symbol = 1;
    if (state_ < 7) {
      for (int i = 7; i >= 0; --i) {
        const uint32_t b = (byte >> i) & 1;
        bit(coder + symbol, b);
        symbol = symbol * 2 + b;
      }
    } else {
      uint32_t m = static_cast<uint32_t>(window_[window_.size() - reps_[0] - 1]) << 1;
      uint32_t offset = 0x100;
      for (int i = 7; i >= 0; --i) {
        const uint32_t b = (byte >> i) & 1;
        const uint32_t match_bit = m & offset;
        m <<= 1;
        bit(coder + offset + match_bit + symbol, b);
        symbol = symbol * 2 + b;
        offset = b != 0 ? match_bit : offset & ~match_bit;
      }
    }
    window_.push_back(byte);
    state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
  }

  // A new match; distance is the value stored (distance minus 1). The
  // window model copies only what lies inside it.
  void match(uint32_t distance, uint32_t length)
  {
    bit(&probs_.match_flags[state_][ps()], 1);
    bit(&probs_.repeat_flags[state_], 0);
    encode_length(&probs_.match_length_model, length);
    state_ = state_ < 7 ? 7 : 10;
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = distance;
    const uint32_t length_class = (length < 5 ? length : 5) - 2;
    const uint32_t slot = distance_slot(distance);
    tree(probs_.distance_slot_trees[length_class], 6, slot);
    if (slot >= 4) {
      const uint32_t bits = (slot >> 1) - 1;
      const uint32_t base = (2 + (slot & 1)) << bits;
      const uint32_t rest = distance - base;
      if (slot < 14) {
        reverse_tree(probs_.special_distance_probs + base - slot - 1, bits, rest);
      } else {
        for (int i = static_cast<int>(bits) - 1; i >= 4; --i)
          direct_bit((rest >> i) & 1);
        reverse_tree(probs_.align_tree, 4, rest & 15);
      }
    }
    copy(length);
  }

  void short_repeat()
  {
    bit(&probs_.match_flags[state_][ps()], 1);
    bit(&probs_.repeat_flags[state_], 1);
    bit(&probs_.repeat0_flags[state_], 0);
    bit(&probs_.repeat0_long_flags[state_][ps()], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(1);
  }

  // The chunk's bytes: the range coder's output, flushed.
  bytes finish()
  {
    for (int i = 0; i < 5; ++i)
      shift_low();
    return out_;
  }

  const bytes &window() const { return window_; }

 private:
  uint32_t ps() const { return window_.size() & 3; }

  void copy(uint32_t length)
  {
    for (uint32_t i = 0; i < length; ++i) {
      const size_t from = window_.size() - reps_[0] - 1;
      if (reps_[0] >= window_.size())
        return;  // a corrupt distance: the decoder writes nothing
      window_.push_back(window_[from]);
    }
  }

  static uint32_t distance_slot(uint32_t d)
  {
    if (d < 4)
      return d;
    const uint32_t top = 31 - __builtin_clz(d);
    return 2 * top + ((d >> (top - 1)) & 1);
  }

  void encode_length(length_model *m, uint32_t length)
  {
    length -= 2;
    if (length < 8) {
      bit(&m->length_choice, 0);
      tree(m->low_trees[ps()], 3, length);
    } else if (length < 16) {
      bit(&m->length_choice, 1);
      bit(&m->length_choice_2, 0);
      tree(m->mid_trees[ps()], 3, length - 8);
    } else {
      bit(&m->length_choice, 1);
      bit(&m->length_choice_2, 1);
      tree(m->high_tree, 8, length - 16);
    }
  }

  void tree(uint16_t *p, uint32_t bits, uint32_t value)
  {
    uint32_t symbol = 1;
    for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
      const uint32_t b = (value >> i) & 1;
      bit(p + symbol, b);
      symbol = symbol * 2 + b;
    }
  }

  void reverse_tree(uint16_t *p, uint32_t bits, uint32_t value)
  {
    uint32_t symbol = 1;
    for (uint32_t i = 0; i < bits; ++i) {
      const uint32_t b = (value >> i) & 1;
      bit(p + symbol, b);
      symbol = symbol * 2 + b;
    }
  }

  void bit(uint16_t *p, uint32_t b)
  {
    const uint32_t bound = (range_ >> 11) * *p;
    if (b == 0) {
      range_ = bound;
      *p = static_cast<uint16_t>(*p + ((2048 - *p) >> 5));
    } else {
      low_ += bound;
      range_ -= bound;
      *p = static_cast<uint16_t>(*p - (*p >> 5));
    }
    normalise();
  }

  void direct_bit(uint32_t b)
  {
    range_ >>= 1;
    if (b != 0)
      low_ += range_;
    normalise();
  }

  void normalise()
  {
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }

  void shift_low()
  {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      uint8_t temp = cache_;
      do {
        out_.push_back(static_cast<uint8_t>(temp + (low_ >> 32)));
        temp = 0xFF;
      } while (--cache_size_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFF) << 8;
  }

  lzma_probabilities probs_;
  uint32_t state_ = 0;
  uint32_t reps_[4] = {0, 0, 0, 0};
  bytes window_;
  bytes out_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFF;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
};

// One LZMA chunk with its header (control 0xE0: dictionary reset and
// properties, or 0xC0: properties only), for uncompressed bytes of output.
inline bytes lzma_chunk_of(const bytes &rc, uint32_t uncompressed, uint8_t control = 0xE0)
{
  const uint32_t u = uncompressed - 1, c = static_cast<uint32_t>(rc.size()) - 1;
  return bytes{static_cast<uint8_t>(control | (u >> 16)),
               static_cast<uint8_t>(u >> 8),
               static_cast<uint8_t>(u),
               static_cast<uint8_t>(c >> 8),
               static_cast<uint8_t>(c),
               0x5D} +
         rc;
}

}  // namespace xz_test
