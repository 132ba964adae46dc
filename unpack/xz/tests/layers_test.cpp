// The layers below the one-shot entry: CRC-32, multibyte integers, the
// branch filter, the LZMA2 window property, the heap budget and the bounded
// window that only the layer API offers.
#include <gtest/gtest.h>

#include "unpack/xz/tests/decode_harness.h"
#include "unpack/xz/tests/stream_builder.h"
#include "unpack/xz/xz_layers.h"

namespace xz_test {
namespace {

TEST(crc32, matches_a_bitwise_crc_in_pieces)
{
  build_crc_lookup_table();
  bytes data(100003);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7 + (i >> 3) + (i >> 11));
  // Short ranges go one lane, long ones four lanes joined (any length mod 4).
  for (uint32_t n : {1u, 1000u, 1023u, 1024u, 1025u, 1026u, 1027u, 4099u, 100003u}) {
    const uint32_t whole = accumulate_crc32(data.data(), n, 0);
    EXPECT_EQ(whole, bitwise_crc32(data.data(), n)) << n;
    // The CRC of the first piece seeds the second. For n = 1 both cuts are 0, so an empty first
    // piece is covered as well.
    for (uint32_t cut : {n / 3, n - 1}) {
      EXPECT_EQ(accumulate_crc32(data.data() + cut, n - cut, accumulate_crc32(data.data(), cut, 0)),
                whole)
          << n << " " << cut;
    }
    EXPECT_EQ(accumulate_crc32(data.data(), n, 0x9ABCDEF0u),
              bitwise_crc32(data.data(), n, 0x9ABCDEF0u))
        << n;
  }
  EXPECT_EQ(accumulate_crc32(data.data(), 0, 0x12345678), 0x12345678u);
  // The well-known CRC-32 check value for these nine digits ties both implementations to the
  // standard polynomial rather than just to each other.
  EXPECT_EQ(accumulate_crc32(reinterpret_cast<const uint8_t *>("123456789"), 9, 0), 0xCBF43926u);
}

struct multibyte_case {
  bytes in;
  unpack_status status;
  uint64_t value;
  uint32_t used;
};

TEST(multibyte_integer, encodings)
{
  // Seven bits per byte, lowest first, with the top bit set while more follow: 0x80 0x01 is 0 + (1
  // << 7) = 0x80. A closing zero byte after others is refused as longer than needed. Nine bytes
  // carry 63 bits, so a ninth byte that asks for more is corrupt and the tenth stays unread.
  const multibyte_case cases[] = {
      {{0x00}, UNPACK_END, 0, 1},
      {{0x7F}, UNPACK_END, 0x7F, 1},
      {{0x80, 0x01}, UNPACK_END, 0x80, 2},
      {{0x80, 0x00}, UNPACK_CORRUPT, 0, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       UNPACK_END,
       0x7FFFFFFFFFFFFFFFull,
       9},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, UNPACK_CORRUPT, 0, 9},
      {{0x80, 0x80}, UNPACK_MORE, 0, 2},
      {{}, UNPACK_MORE, 0, 0},
  };
  for (const multibyte_case &c : cases) {
    container_decoder d{};
    uint32_t pos = 0;
    const unpack_status status =
        read_multibyte_integer(&d, c.in.data(), &pos, static_cast<uint32_t>(c.in.size()));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(pos, c.used);
    if (status == UNPACK_END) {
      EXPECT_EQ(d.multibyte_value, c.value);
      // The shift must be back at 0, or the next integer would start at the wrong bit.
      EXPECT_EQ(d.field_shift, 0u);
    }
  }
}

struct arm_case {
  uint32_t position;
  bytes in;
  bytes out;
};

TEST(arm_branch_filter, converts_bl_words_only)
{
  // The low 24 bits hold an absolute word address; decoding subtracts position + 8 and stores
  // words again. At 0x100, 0x123 * 4 - 0x108 = 0x384, which is 0xE1 words; 0x10 * 4 - 0x108 =
  // -0xC8 gives -0x32, stored as 0xFFFFCE. The words topped by 0xEA and 0xFB must pass unchanged.
  const arm_case cases[] = {
      {0x100, {0x23, 0x01, 0x00, 0xEB}, {0xE1, 0x00, 0x00, 0xEB}},
      {0x100, {0x10, 0x00, 0x00, 0xEB}, {0xCE, 0xFF, 0xFF, 0xEB}},
      {0, {0x02, 0x00, 0x00, 0xEB}, {0x00, 0x00, 0x00, 0xEB}},
      {0, {0x02, 0x00, 0x00, 0xEA}, {0x02, 0x00, 0x00, 0xEA}},
      {0, {0x02, 0x00, 0x00, 0xFB}, {0x02, 0x00, 0x00, 0xFB}},
      // Only whole words, counted from the block's first byte.
      {0, {0x02, 0x00, 0x00, 0xEB, 0x02, 0x00, 0xEB}, {0x00, 0x00, 0x00, 0xEB, 0x02, 0x00, 0xEB}},
      {0, {0x02, 0x00, 0xEB}, {0x02, 0x00, 0xEB}},
  };
  for (const arm_case &c : cases) {
    branch_filter_state f;
    ASSERT_EQ(select_branch_filter(&f, 7), 0);
    EXPECT_EQ(f.filter_position, 0u);
    f.filter_position = c.position;
    bytes buf = c.in;
    // The return value is the part handled, rounded down to whole words: 7 bytes give 4, and 3
    // give 0.
    EXPECT_EQ(arm_branch_filter_decode(&f, buf.data(), static_cast<uint32_t>(buf.size())),
              buf.size() & ~3u);
    EXPECT_EQ(buf, c.out);
  }
  branch_filter_state f{7, 44};
  EXPECT_EQ(select_branch_filter(&f, 8), UNPACK_UNSUPPORTED);
  EXPECT_EQ(f.filter_position, 44u);
}

// Were the position carried over, the second block would start at 4 and its field would decode to
// 2 - (4 + 8) / 4 = -1 instead of 0.
TEST(arm_branch_filter, second_block_counts_from_its_own_start)
{
  // Two blocks through the filter, each with a BL at its offset 0 whose
  // stored field is the target 2 words ahead: both decode to offset 0.
  stream_parts s = standard_stream();
  const bytes word = {0x02, 0x00, 0x00, 0xEB};
  const bytes expect = {0x00, 0x00, 0x00, 0xEB};
  const bytes arm_header = block_header(bytes{0x01, 0x07, 0x00} + lzma2_filter());
  s.blocks = {make_block(arm_header, stored_chunk(word) + bytes{0}, expect),
              make_block(arm_header, stored_chunk(word) + bytes{0}, expect)};
  s.seal();
  const decode_result r = decode(s.join(), 8);
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.output, expect + expect);
}

// The memory comes from malloc unset, so the fields tested must be written by
// set_lzma2_window_size itself. An even property stands for 2 and an odd one for 3, shifted by
// property / 2 + 11: property 3 gives 3 << 12 = 12288.
TEST(lzma2, window_property)
{
  lzma2_unpacker *s = static_cast<lzma2_unpacker *>(malloc(sizeof(lzma2_unpacker)));
  const struct {
    uint8_t property;
    uint32_t size;
  } cases[] = {{0, 4096}, {1, 6144}, {2, 8192}, {3, 12288}, {30, 128u << 20}, {39, 0xC0000000u}};
  for (const auto &c : cases) {
    ASSERT_EQ(set_lzma2_window_size(s, c.property), 0);
    EXPECT_EQ(s->window_size, c.size);
    EXPECT_EQ(s->chunk_state, CHUNK_CONTROL);
    EXPECT_EQ(s->need_dictionary_reset, 1);
    EXPECT_EQ(s->tail_size, 0u);
  }
  s->window_size = 77;
  EXPECT_EQ(set_lzma2_window_size(s, 40), UNPACK_UNSUPPORTED);
  EXPECT_EQ(s->window_size, 77u);
  free(s);
}

// The layer run with a bounded output, as the fuzz target drives it.
unpack_status run_bounded(const bytes &in, uint32_t out_size, io_window *w, bytes &out)
{
  reset_heap();
  build_crc_lookup_table();
  // w keeps pointers into in and out after the return, so the caller must keep both alive and
  // unresized while using them.
  out.assign(out_size, 0);
  container_decoder *d = new_container_decoder();
  *w = io_window{in.data(), 0, static_cast<uint32_t>(in.size()), out.data(), 0, out_size};
  const unpack_status status = run_container_decoder(d, w);
  free_container_decoder(d);
  return status;
}

TEST(container, bounded_output_stalls_when_input_remains)
{
  const stream_parts s = standard_stream();
  const bytes in = s.join();
  const bytes expect = s.output();
  io_window w;
  bytes out;
  for (uint32_t cap = 0; cap < expect.size(); ++cap) {
    EXPECT_EQ(run_bounded(in, cap, &w, out), UNPACK_STALLED) << cap;
    EXPECT_LE(w.out_pos, cap);
  }
  // With room for exactly the output the decoder must still read to the input's end, since what
  // follows the last block adds no output.
  EXPECT_EQ(run_bounded(in, static_cast<uint32_t>(expect.size()), &w, out), UNPACK_END);
  EXPECT_EQ(out, expect);
  EXPECT_EQ(w.in_pos, in.size());
  EXPECT_EQ(w.out_pos, expect.size());
}

// A second stream header follows the footer; in_pos must stop before it, leaving it to the caller.
TEST(container, stops_behind_the_footer)
{
  stream_parts s = standard_stream();
  s.trailer = stream_header();
  const bytes in = s.join();
  io_window w;
  bytes out;
  EXPECT_EQ(run_bounded(in, 1000, &w, out), UNPACK_END);
  EXPECT_EQ(w.in_pos, in.size() - s.trailer.size());
}

TEST(heap_budget, three_decoder_blocks_fit_the_64k_heap)
{
  reset_heap(0x10000);
  container_decoder *d = new_container_decoder();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(heap_live_count, 3u);
  EXPECT_LT(heap_next, heap_limit);
  // Order of taking: container, branch filter, LZMA2 state.
  EXPECT_LT(reinterpret_cast<uintptr_t>(d), reinterpret_cast<uintptr_t>(d->filter_state));
  EXPECT_LT(reinterpret_cast<uintptr_t>(d->filter_state),
            reinterpret_cast<uintptr_t>(d->lzma2_state));
  free_container_decoder(d);
  EXPECT_EQ(heap_live_count, 0u);
  // Releasing the blocks must also bring the allocation pointer back, so the whole heap is free
  // for the next decoder.
  EXPECT_EQ(heap_next, heap_base);
  // Record sizes depend on the pointer width, so the fixed numbers are tested in 32-bit builds
  // only.
  if (sizeof(void *) == 4) {
    // The image's sizes: the 32-bit host build lays the records out as ARM does.
    EXPECT_EQ(sizeof(lzma_probabilities), 28268u);
    EXPECT_LE(sizeof(container_decoder) + sizeof(branch_filter_state) + sizeof(lzma2_unpacker) + 16,
              0x10000u);
  }
  printf("decoder records: container %zu, branch filter %zu, LZMA2 %zu bytes\n",
         sizeof(container_decoder), sizeof(branch_filter_state), sizeof(lzma2_unpacker));
}

}  // namespace
}  // namespace xz_test
