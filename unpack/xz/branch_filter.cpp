#include "unpack/heap.h"
#include "unpack/xz/xz_layers.h"

branch_filter_state *new_branch_filter(void)
{
  return static_cast<branch_filter_state *>(heap_alloc(sizeof(branch_filter_state)));
}

unpack_status select_branch_filter(branch_filter_state *f, uint8_t id)
{
  if (id != BRANCH_FILTER_ARM)
    return UNPACK_UNSUPPORTED;
  f->filter_id = id;
  f->filter_position = 0;
  return UNPACK_MORE;
}

// The encoder replaced the offset of every BL (condition "always", top byte
// 0xEB) by its target's absolute word address; turn it back into an offset
// from the instruction's PC (position + 8). Words count from the block's
// first byte.
uint32_t arm_branch_filter_decode(branch_filter_state *f, uint8_t *buf, uint32_t count)
{
  count &= ~3u;
  const uint32_t base = f->filter_position + 8;
  // Most words are no BL: four tests a loop step leave the loop's own
  // count, compare and branch to one word in four.
#pragma GCC unroll 4
  for (uint32_t i = 0; i < count; i += 4) {
    if (buf[i + 3] != 0xEB)
      continue;
    uint32_t a =
        (buf[i] | static_cast<uint32_t>(buf[i + 1]) << 8 | static_cast<uint32_t>(buf[i + 2]) << 16)
        << 2;
    a -= base + i;
    buf[i] = static_cast<uint8_t>(a >> 2);
    buf[i + 1] = static_cast<uint8_t>(a >> 10);
    buf[i + 2] = static_cast<uint8_t>(a >> 18);
  }
  return count;
}

// Converts only once LZMA2 is done with the bytes: its matches copy the
// filtered form of earlier output.
unpack_status run_branch_filter(branch_filter_state *f, lzma2_unpacker *s, io_window *w)
{
  const uint32_t start = w->out_pos;
  unpack_status status = decode_lzma2_chunks(s, w);
  if (status != UNPACK_END)
    return status;
  f->filter_position += arm_branch_filter_decode(f, w->out + start, w->out_pos - start);
  return UNPACK_END;
}
