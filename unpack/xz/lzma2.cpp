/*
 * Decodes LZMA2 chunks and can stop wherever input or output runs out: the place is kept in the
 * unpacker, and the next call goes on from there. decode_lzma2_chunks reads chunk headers as a
 * state machine and passes LZMA data to decode_lzma_data, which sets limits for
 * decode_lzma_symbols and then books what was read and written. The window is the output buffer
 * itself, so that buffer must stay in place between calls. set_lzma2_window_size must run before
 * the first chunk, since it sets the starting state and demands a dictionary reset.
 */
#include <string.h>

#include "unpack/heap.h"
#include "unpack/xz/xz_layers.h"

#include "lib/invariant.h"

namespace {

void reset_range_decoder(lzma2_unpacker *s)
{
  s->rc_range = 0xFFFFFFFF;
  s->rc_code = 0;
  s->rc_start_left = 5;
}

// LZMA state, distances and all probabilities to their start values.
void reset_lzma_state(lzma2_unpacker *s)
{
  s->lzma_state = LZMA_STATE_LIT_LIT;
  for (uint32_t &d : s->repeat_distance)
    d = 0;
  s->pending_length = 0;
  // Walks the probability tables as one flat array, so match_flags must stay the first of them and
  // LZMA_PROBABILITY_COUNT must match the record. 0x400 is half of 2048, an even chance for either
  // bit.
  uint16_t *p = &s->probabilities.match_flags[0][0];
  for (uint32_t i = 0; i < LZMA_PROBABILITY_COUNT; ++i)
    p[i] = 0x400;
  reset_range_decoder(s);
}

// From here on the rest of the output is the window.
void reset_dictionary(lzma2_unpacker *s, const io_window *w)
{
  s->need_dictionary_reset = 0;
  s->need_properties = 1;
  s->window_buffer = w->out + w->out_pos;
  s->window_end = w->out_size - w->out_pos;
  s->window_flushed = 0;
  s->window_pos = 0;
  s->window_limit = 0;
  s->window_filled = 0;
}

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

lzma2_unpacker *new_lzma2_unpacker(void)
{
  return static_cast<lzma2_unpacker *>(heap_alloc(sizeof(lzma2_unpacker)));
}

void free_lzma2_unpacker(lzma2_unpacker *s) { heap_release(s); }

unpack_status set_lzma2_window_size(lzma2_unpacker *s, uint8_t property)
{
  // Property 39 gives 3 << 30 = 0xC0000000; 40 would shift 2 by 31 and wrap to 0. The test comes
  // before any write, so a refused property leaves the unpacker as it was.
  if (property > 39)
    return UNPACK_UNSUPPORTED;
  s->window_size = (2u + (property & 1u)) << (property / 2 + 11);
  s->chunk_state = CHUNK_CONTROL;
  s->need_dictionary_reset = 1;
  s->tail_size = 0;
  return UNPACK_MORE;  // 0: accepted
}

// One LZMA chunk's data, as far as the input and the output allow; leaves
// chunk_state at CHUNK_CONTROL when the chunk is complete.
static unpack_status decode_lzma_data(lzma2_unpacker *s, io_window *w)
{
  // A chunk never delivers more than its uncompressed size.
  const uint32_t out_max = smaller(w->out_size - w->out_pos, s->uncompressed_left);
  s->window_limit =
      s->window_end - s->window_pos > out_max ? s->window_pos + out_max : s->window_end;

  bool tail_left = false;
  // With compressed_left at 0 the range decoder may still owe output from bits it already holds,
  // so it runs on a buffer of zeros; consuming even one of them is corrupt.
  if (s->tail_size > 0 || s->compressed_left == 0) {
    // The rest of the chunk's data is all in tail_buffer, zeros behind it.
    memset(s->tail_buffer + s->tail_size, 0, sizeof s->tail_buffer - s->tail_size);
    s->rc_in = s->tail_buffer;
    s->rc_in_pos = 0;
    s->rc_in_limit = s->tail_size;
    if (!decode_lzma_symbols(s) || s->rc_in_pos > s->tail_size)
      return UNPACK_CORRUPT;
    s->compressed_left -= s->rc_in_pos;
    s->tail_size -= s->rc_in_pos;
    if (s->tail_size > 0) {
      memmove(s->tail_buffer, s->tail_buffer + s->rc_in_pos, s->tail_size);
      tail_left = true;
    }
  }
  if (!tail_left) {
    if (w->in_size - w->in_pos >= LZMA_TAIL_MARGIN) {
      const uint32_t available = w->in_size - w->in_pos;
      s->rc_in = w->in;
      s->rc_in_pos = w->in_pos;
      // The limit stays LZMA_TAIL_MARGIN bytes short of the input's end unless the chunk ends
      // sooner, leaving room for a symbol that reads on past the limit.
      s->rc_in_limit = s->compressed_left <= available - LZMA_TAIL_MARGIN
                           ? w->in_pos + s->compressed_left
                           : w->in_size - LZMA_TAIL_MARGIN;
      if (!decode_lzma_symbols(s))
        return UNPACK_CORRUPT;
      const uint32_t used = s->rc_in_pos - w->in_pos;
      // Reading can pass the chunk's end, and without this test the subtraction would wrap.
      if (used > s->compressed_left)
        return UNPACK_CORRUPT;
      s->compressed_left -= used;
      w->in_pos = s->rc_in_pos;
    }
    // Too little input remains for the direct path, so it is set aside for the next pass.
    // compressed_left still counts these bytes; they come off once decoded from tail_buffer.
    if (w->in_size - w->in_pos < LZMA_TAIL_MARGIN) {
      const uint32_t n = smaller(w->in_size - w->in_pos, s->compressed_left);
      memcpy(s->tail_buffer, w->in + w->in_pos, n);
      s->tail_size = n;
      w->in_pos += n;
    }
  }

  KESTU_INVARIANT(w->in_pos <= w->in_size && s->tail_size <= sizeof s->tail_buffer);
  KESTU_INVARIANT(s->window_flushed <= s->window_pos && s->window_pos <= s->window_limit);
  // The new bytes already lie in the output.
  const uint32_t d = s->window_pos - s->window_flushed;
  w->out_pos += d;
  s->uncompressed_left -= d;
  s->window_flushed = s->window_pos;
  KESTU_INVARIANT(w->out_pos <= w->out_size);

  if (s->uncompressed_left == 0) {
    // All output is there, so the data must be used up too, with no match pending and the code
    // back at 0. That is why rc_code needs no reset below.
    if (s->compressed_left != 0 || s->pending_length != 0 || s->rc_code != 0)
      return UNPACK_CORRUPT;
    s->rc_range = 0xFFFFFFFF;
    s->rc_start_left = 5;
    s->chunk_state = CHUNK_CONTROL;
    return UNPACK_END;
  }
  if (w->out_pos == w->out_size || (w->in_pos == w->in_size && s->tail_size < s->compressed_left))
    return UNPACK_MORE;
  return UNPACK_END;  // come back to this state
}

unpack_status decode_lzma2_chunks(lzma2_unpacker *s, io_window *w)
{
  // LZMA data can continue from tail_buffer after the input is used up, so that state is entered
  // even without a byte to read.
  while (w->in_pos < w->in_size || s->chunk_state == CHUNK_LZMA_DATA) {
    switch (s->chunk_state) {
    case CHUNK_CONTROL: {
      const uint32_t control = w->in[w->in_pos++];
      if (control == 0x00)
        return UNPACK_END;
      if (control >= 0xE0 || control == 0x01)
        reset_dictionary(s, w);
      else if (s->need_dictionary_reset)
        return UNPACK_CORRUPT;
      if (control >= 0x80) {
        // These are size bits 16 to 20; the next two bytes add the rest, plus 1. Control 0xE0
        // followed by 0x01 0x11 gives 0x111 + 1 = 274 bytes.
        s->uncompressed_left = (control & 0x1F) << 16;
        s->chunk_state = CHUNK_UNCOMPRESSED_HIGH;
        if (control >= 0xC0) {
          s->need_properties = 0;
          s->next_chunk_state = CHUNK_PROPERTIES;
        } else if (s->need_properties) {
          return UNPACK_CORRUPT;
        } else {
          s->next_chunk_state = CHUNK_RANGE_START;
          if (control >= 0xA0)
            reset_lzma_state(s);
        }
      } else {
        if (control > 0x02)
          return UNPACK_CORRUPT;
        s->chunk_state = CHUNK_COMPRESSED_HIGH;
        s->next_chunk_state = CHUNK_STORED_DATA;
      }
      break;
    }
    case CHUNK_UNCOMPRESSED_HIGH:
      s->uncompressed_left += static_cast<uint32_t>(w->in[w->in_pos++]) << 8;
      s->chunk_state = CHUNK_UNCOMPRESSED_LOW;
      break;
    case CHUNK_UNCOMPRESSED_LOW:
      s->uncompressed_left += static_cast<uint32_t>(w->in[w->in_pos++]) + 1;
      s->chunk_state = CHUNK_COMPRESSED_HIGH;
      break;
    case CHUNK_COMPRESSED_HIGH:
      s->compressed_left = static_cast<uint32_t>(w->in[w->in_pos++]) << 8;
      s->chunk_state = CHUNK_COMPRESSED_LOW;
      break;
    case CHUNK_COMPRESSED_LOW:
      s->compressed_left += static_cast<uint32_t>(w->in[w->in_pos++]) + 1;
      s->chunk_state = s->next_chunk_state;
      break;
    case CHUNK_PROPERTIES: {
      const uint32_t props = w->in[w->in_pos++];
      // The byte packs (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224. 0x5D = 93 gives
      // pb 2, lp 0 and lc 3, so position_mask is 3 and literal_position_mask is 0.
      if (props > 224)
        return UNPACK_CORRUPT;
      const uint32_t pb = props / 45;
      const uint32_t lp = props % 45 / 9;
      const uint32_t lc = props % 9;
      if (lc + lp > 4)
        return UNPACK_CORRUPT;
      s->position_mask = (1u << pb) - 1;
      s->literal_context_bits = lc;
      s->literal_position_mask = (1u << lp) - 1;
      reset_lzma_state(s);
      s->chunk_state = CHUNK_RANGE_START;
    }
      [[fallthrough]];
    case CHUNK_RANGE_START:
      if (s->compressed_left < 5)
        return UNPACK_CORRUPT;
      while (s->rc_start_left > 0) {
        if (w->in_pos == w->in_size)
          return UNPACK_MORE;
        s->rc_code = (s->rc_code << 8) + w->in[w->in_pos++];
        s->rc_start_left -= 1;
      }
      // Taken off in one go after the fifth byte, so a call that resumes midway still tests the
      // full size against 5.
      s->compressed_left -= 5;
      s->chunk_state = CHUNK_LZMA_DATA;
      [[fallthrough]];
    case CHUNK_LZMA_DATA: {
      const unpack_status status = decode_lzma_data(s, w);
      if (status != UNPACK_END)
        return status;
      break;
    }
    case CHUNK_STORED_DATA:
      while (s->compressed_left > 0 && w->in_pos < w->in_size && w->out_pos < w->out_size) {
        uint32_t n = smaller(s->window_end - s->window_pos, w->out_size - w->out_pos);
        n = smaller(n, smaller(s->compressed_left, w->in_size - w->in_pos));
        memmove(s->window_buffer + s->window_pos, w->in + w->in_pos, n);
        s->compressed_left -= n;
        s->window_pos += n;
        if (s->window_filled < s->window_pos)
          s->window_filled = s->window_pos;
        // Stored bytes are already counted in out_pos; without this the next LZMA chunk would
        // count them again.
        s->window_flushed = s->window_pos;
        w->out_pos += n;
        w->in_pos += n;
      }
      if (s->compressed_left != 0)
        return UNPACK_MORE;
      s->chunk_state = CHUNK_CONTROL;
      break;
    default:
      return UNPACK_CORRUPT;
    }
  }
  return UNPACK_MORE;
}
