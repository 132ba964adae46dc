// The LZMA symbol loop: range decoder, literals, matches and repeats, written
// straight into the window (the output). Every local below lives in a
// register for the whole run; the record is read at entry and written back
// at the end.
#include "unpack/xz/xz_layers.h"

#include "lib/invariant.h"

#define LZMA_INLINE inline __attribute__((always_inline))

namespace {

constexpr uint32_t RC_TOP = 1u << 24;  // normalise below this range
constexpr uint32_t PROB_BITS = 11;     // probabilities in units of 1/2048
constexpr uint32_t PROB_ONE = 1u << PROB_BITS;
constexpr uint32_t PROB_MOVE_BITS = 5;  // adaptation speed

// The range decoder's registers.
struct range_regs {
  uint32_t range;
  uint32_t code;
  const uint8_t *in;
};

LZMA_INLINE void rc_normalise(range_regs &rc)
{
  if (rc.range < RC_TOP) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
  }
}

LZMA_INLINE uint32_t rc_bit(range_regs &rc, uint16_t *p)
{
  rc_normalise(rc);
  const uint32_t prob = *p;
  const uint32_t bound = (rc.range >> PROB_BITS) * prob;
  if (rc.code < bound) {
    rc.range = bound;
    *p = static_cast<uint16_t>(prob + ((PROB_ONE - prob) >> PROB_MOVE_BITS));
    return 0;
  }
  rc.range -= bound;
  rc.code -= bound;
  *p = static_cast<uint16_t>(prob - (prob >> PROB_MOVE_BITS));
  return 1;
}

// One step of a bit tree: symbol = 2 x symbol + bit(entry symbol).
LZMA_INLINE void rc_tree_step(range_regs &rc, uint16_t *probs, uint32_t &symbol)
{
  symbol = (symbol << 1) | rc_bit(rc, probs + symbol);
}

// The same step without a branch on the bit (literal bits are the hardest
// to predict): mask is all ones for a 1. For a 0 the update
// p + ((2048 - p) >> 5) equals p - ((p - 2017) >> 5) with an arithmetic
// shift, and for a 1 it is p - (p >> 5): one formula with 2017 masked.
// Normalisation without a branch, for the literal bits only: it always
// reads the next byte and keeps it only when the range needs it. A literal
// consumes at most 9 bytes, well inside the bytes a symbol may read, so the
// extra read stays inside the input or the tail buffer.
// On ARM the plain step compiles to predicated instructions with no branch
// at all, and the arithmetic form only adds work: in the image, an 8 MiB
// kernel took 141 instructions per unpacked byte with the plain step against
// 173 with the arithmetic one. Hosts, whose compilers emit a real branch
// there, gain from the arithmetic form.
#define LZMA_FLAT_BITS (!XZ_IMAGE_PATHS)

LZMA_INLINE void rc_normalise_flat(range_regs &rc)
{
  const uint32_t need = rc.range < RC_TOP ? 1 : 0;
  const uint32_t shift = need * 8;
  rc.range <<= shift;
  rc.code = (rc.code << shift) | (*rc.in & (0u - need));
  rc.in += need;
}

LZMA_INLINE uint32_t rc_bit_flat(range_regs &rc, uint16_t *p)
{
  if constexpr (!LZMA_FLAT_BITS)
    return 0u - rc_bit(rc, p);
  rc_normalise_flat(rc);
  const uint32_t prob = *p;
  const uint32_t bound = (rc.range >> PROB_BITS) * prob;
  const uint32_t mask = 0u - static_cast<uint32_t>(rc.code >= bound);
  rc.range = mask != 0 ? rc.range - bound : bound;
  rc.code -= bound & mask;
  const int32_t delta = static_cast<int32_t>(prob - (((PROB_ONE - 31) & ~mask))) >> PROB_MOVE_BITS;
  *p = static_cast<uint16_t>(prob - static_cast<uint32_t>(delta));
  return mask;
}

LZMA_INLINE void rc_tree_step_flat(range_regs &rc, uint16_t *probs, uint32_t &symbol)
{
  symbol = (symbol << 1) - rc_bit_flat(rc, probs + symbol);
}

LZMA_INLINE uint32_t rc_literal8(range_regs &rc, uint16_t *probs)
{
  uint32_t symbol = 1;
  for (int i = 0; i < 8; ++i)
    rc_tree_step_flat(rc, probs, symbol);
  return symbol - 0x100;
}

// A tree of BITS bits: the value is symbol - 2^BITS.
template <uint32_t BITS>
LZMA_INLINE uint32_t rc_tree(range_regs &rc, uint16_t *probs)
{
  uint32_t symbol = 1;
#pragma GCC unroll 8
  for (uint32_t i = 0; i < BITS; ++i)
    rc_tree_step(rc, probs, symbol);
  return symbol - (1u << BITS);
}

// A reverse tree of bits bits, added into value.
LZMA_INLINE uint32_t rc_reverse_tree(range_regs &rc, uint16_t *probs, uint32_t bits, uint32_t value)
{
  uint32_t symbol = 1;
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t b = rc_bit(rc, probs + symbol);
    symbol = (symbol << 1) | b;
    value += b << i;
  }
  return value;
}

// The same with a fixed number of bits, unrolled: the align tree's four
// bits follow every large distance, and the loop's counter and shifts cost
// about a third of its instructions.
template <uint32_t BITS>
LZMA_INLINE uint32_t rc_reverse_tree_fixed(range_regs &rc, uint16_t *probs, uint32_t value)
{
  uint32_t symbol = 1;
#pragma GCC unroll 8
  for (uint32_t i = 0; i < BITS; ++i) {
    const uint32_t b = rc_bit(rc, probs + symbol);
    symbol = (symbol << 1) | b;
    value += b << i;
  }
  return value;
}

// count (at least 1) direct bits appended to value.
LZMA_INLINE uint32_t rc_direct_bits(range_regs &rc, uint32_t value, uint32_t count)
{
  do {
    rc_normalise(rc);
    rc.range >>= 1;
    rc.code -= rc.range;
    const uint32_t mask = 0u - (rc.code >> 31);  // all ones: the bit is 0
    rc.code += rc.range & mask;
    value = (value << 1) + (mask + 1);
  } while (--count != 0);
  return value;
}

LZMA_INLINE uint32_t decode_match_length(range_regs &rc, length_model *m, uint32_t ps)
{
  if (rc_bit(rc, &m->length_choice) == 0)
    return 2 + rc_tree<3>(rc, m->low_trees[ps]);
  if (rc_bit(rc, &m->length_choice_2) == 0)
    return 10 + rc_tree<3>(rc, m->mid_trees[ps]);
  return 18 + rc_tree<8>(rc, m->high_tree);
}

// Copies n bytes from distance + 1 bytes back; when the distance is smaller
// than n the copy repeats the last distance + 1 bytes. room is how many bytes
// from dst on may be written (at least n): the wide copy may write up to 7
// bytes past n, which later output overwrites.
LZMA_INLINE void window_copy_bytes(uint8_t *dst, uint32_t distance, uint32_t n, uint32_t room)
{
  const uint8_t *src = dst - distance - 1;
#if !XZ_IMAGE_PATHS && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))
  // Hosts that load unaligned words cheaply; the image copies bytes (its
  // loads must stay aligned while the MMU is off).
  if (distance >= 7 && room - n >= 7) {
    // Whole 8-byte pieces: each reads bytes written before it starts.
    uint8_t *const end = dst + n;
    do {
      uint64_t v;
      __builtin_memcpy(&v, src, 8);
      __builtin_memcpy(dst, &v, 8);
      src += 8;
      dst += 8;
    } while (dst < end);
    return;
  }
#else
  (void)room;
  // Four bytes a step, each stored before the next is loaded, so a
  // distance below 4 repeats as it must. A quarter of the loop steps took
  // a seventh off ARM code's decoding time under qemu-arm; eight a step
  // gained nothing more, and aligned words (for distances a multiple of
  // 4) lost to this.
  for (; n >= 4; n -= 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = src[3];
    src += 4;
    dst += 4;
  }
  if (n == 0)
    return;
#endif
  // Byte by byte (the last bytes; on hosts, short distances too).
  do {
    *dst++ = *src++;
  } while (--n != 0);
}

LZMA_INLINE bool after_literal(uint32_t state) { return state < LZMA_STATE_LITERAL_STATES; }

}  // namespace

bool decode_lzma_symbols(lzma2_unpacker *s)
{
  range_regs rc{s->rc_range, s->rc_code, s->rc_in + s->rc_in_pos};
  const uint8_t *const in_limit = s->rc_in + s->rc_in_limit;  // last position a symbol may start at
  uint8_t *const window = s->window_buffer;
  uint32_t pos = s->window_pos;
  const uint32_t limit = s->window_limit;
  // Positions only grow between dictionary resets, so the bytes written
  // since the reset are exactly window_pos: window_filled is kept equal
  // to it (the larger of the two) and the loop tests against pos.
  const uint32_t filled_at_entry = s->window_filled;
  const uint32_t size = s->window_size;
  uint32_t state = s->lzma_state;
  uint32_t rep0 = s->repeat_distance[0];
  uint32_t rep1 = s->repeat_distance[1];
  uint32_t rep2 = s->repeat_distance[2];
  uint32_t rep3 = s->repeat_distance[3];
  uint32_t len = s->pending_length;
  const uint32_t pb_mask = s->position_mask;
  const uint32_t lp_mask = s->literal_position_mask;
  const uint32_t lc = s->literal_context_bits;
  lzma_probabilities *const pr = &s->probabilities;
  bool ok = true;
  KESTU_INVARIANT(pos <= limit && limit <= s->window_end);
  KESTU_INVARIANT(s->rc_in_pos <= s->rc_in_limit + LZMA_TAIL_MARGIN);

  while (pos < limit && rc.in <= in_limit) {
    const uint32_t ps = pos & pb_mask;
    if (rc_bit(rc, &pr->match_flags[state][ps]) == 0) {
      // Literal.
      const uint32_t prev = pos != 0 ? window[pos - 1] : 0;
      uint16_t *const coder = pr->literal_coders[(prev >> (8 - lc)) + ((pos & lp_mask) << lc)];
      uint32_t symbol;
      if (after_literal(state)) {
        symbol = rc_literal8(rc, coder);
      } else {
        // After a match: the byte at rep0 steers the tree while its
        // bits agree with the decoded ones.
        uint32_t m = static_cast<uint32_t>(pos != 0 ? window[pos - rep0 - 1] : 0) << 1;
        uint32_t offset = 0x100;
        symbol = 1;
        do {
          const uint32_t match_bit = m & offset;
          m <<= 1;
          const uint32_t mask = rc_bit_flat(rc, coder + offset + match_bit + symbol);
          symbol = (symbol << 1) - mask;
          // 1: offset = match_bit; 0: offset & ~match_bit.
          offset = offset ^ match_bit ^ (mask & offset);
        } while (symbol < 0x100);
        symbol -= 0x100;
      }
      window[pos++] = static_cast<uint8_t>(symbol);
      // A literal shortens the history: the literal-only states stay
      // at LIT_LIT, MATCH_LIT..LIT_SHORTREP move 3 down (gaining a
      // literal), the two after a match or repeat move 6 down.
      state = state < LZMA_STATE_MATCH_LIT
                  ? LZMA_STATE_LIT_LIT
                  : (state < LZMA_STATE_NONLIT_MATCH ? state - 3 : state - 6);
      continue;
    }
    if (rc_bit(rc, &pr->repeat_flags[state]) == 0) {
      // New match.
      state = after_literal(state) ? LZMA_STATE_LIT_MATCH : LZMA_STATE_NONLIT_MATCH;
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      len = decode_match_length(rc, &pr->match_length_model, ps);
      const uint32_t length_class = (len < 5 ? len : 5) - 2;
      const uint32_t slot = rc_tree<6>(rc, pr->distance_slot_trees[length_class]);
      if (slot < 4) {
        rep0 = slot;
      } else {
        const uint32_t bits = (slot >> 1) - 1;
        const uint32_t base = (2 + (slot & 1)) << bits;
        if (slot < 14) {
          rep0 = rc_reverse_tree(rc, pr->special_distance_probs + base - slot - 1, bits, base);
        } else {
          const uint32_t high = rc_direct_bits(rc, 2 + (slot & 1), bits - 4) << 4;
          rep0 = rc_reverse_tree_fixed<4>(rc, pr->align_tree, high);
        }
      }
    } else if (rc_bit(rc, &pr->repeat0_flags[state]) == 0) {
      if (rc_bit(rc, &pr->repeat0_long_flags[state][ps]) == 0) {
        // Short repeat: one byte from rep0.
        state = after_literal(state) ? LZMA_STATE_LIT_SHORTREP : LZMA_STATE_NONLIT_REP;
        len = 1;
      } else {
        state = after_literal(state) ? LZMA_STATE_LIT_LONGREP : LZMA_STATE_NONLIT_REP;
        len = decode_match_length(rc, &pr->repeat_length_model, ps);
      }
    } else {
      uint32_t d;
      if (rc_bit(rc, &pr->repeat1_flags[state]) == 0) {
        d = rep1;
      } else {
        if (rc_bit(rc, &pr->repeat2_flags[state]) == 0) {
          d = rep2;
        } else {
          d = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = d;
      state = after_literal(state) ? LZMA_STATE_LIT_LONGREP : LZMA_STATE_NONLIT_REP;
      len = decode_match_length(rc, &pr->repeat_length_model, ps);
    }

    // Distance tests, then the copy (cut short at the limit).
    if (rep0 >= pos || rep0 >= size) {
      ok = false;
      break;
    }
    const uint32_t room = limit - pos;
    const uint32_t n = room < len ? room : len;
    len -= n;
    window_copy_bytes(window + pos, rep0, n, room);
    pos += n;
  }
  if (ok)
    rc_normalise(rc);
  // A symbol starts at or before in_limit and reads at most the margin.
  KESTU_INVARIANT(pos <= limit);
  KESTU_INVARIANT(rc.in <= in_limit + LZMA_TAIL_MARGIN);

  s->rc_range = rc.range;
  s->rc_code = rc.code;
  s->rc_in_pos = static_cast<uint32_t>(rc.in - s->rc_in);
  s->window_pos = pos;
  s->window_filled = filled_at_entry > pos ? filled_at_entry : pos;
  s->lzma_state = state;
  s->repeat_distance[0] = rep0;
  s->repeat_distance[1] = rep1;
  s->repeat_distance[2] = rep2;
  s->repeat_distance[3] = rep3;
  s->pending_length = len;
  return ok;
}
