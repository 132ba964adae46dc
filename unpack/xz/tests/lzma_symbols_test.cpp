// The LZMA decoder on symbol sequences written by the test encoder: copy
// rules and the two distance tests.
#include <gtest/gtest.h>

#include "unpack/xz/tests/decode_harness.h"
#include "unpack/xz/tests/lzma_encoder.h"

namespace xz_test {
namespace {

const char *const CORRUPT = "XZ-compressed data is corrupt";

// One block of LZMA2 data (dictionary property dict) in a whole stream.
bytes stream_of(const bytes &lzma2_data, const bytes &output, uint8_t dict = 12)
{
  stream_parts s;
  s.header = stream_header();
  s.blocks.push_back(
      make_block(block_header(bytes{0x00} + lzma2_filter(dict)), lzma2_data + bytes{0x00}, output));
  s.seal();
  return s.join();
}

decode_result decode_symbols(lzma_test_encoder &e, uint8_t dict = 12)
{
  const bytes out = e.window();
  const bytes rc = e.finish();
  return decode(stream_of(lzma_chunk_of(rc, static_cast<uint32_t>(out.size())), out, dict),
                out.size());
}

TEST(lzma_symbols, first_literal_and_a_long_run)
{
  lzma_test_encoder e;
  e.literal('K');
  e.match(0, 273);  // distance 1: the last byte 273 times
  const decode_result r = decode_symbols(e);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.output, bytes(274, 'K'));
}

TEST(lzma_symbols, overlapping_copy_repeats_the_last_bytes)
{
  lzma_test_encoder e;
  for (uint8_t c : text_bytes("abc"))
    e.literal(c);
  e.match(2, 20);  // distance 3 over 20 bytes
  e.literal('!');  // a matched literal, after the match
  const decode_result r = decode_symbols(e);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.output, text_bytes("abcabcabcabcabcabcabcab!"));
}

TEST(lzma_symbols, short_repeat_writes_one_byte_and_keeps_the_distance)
{
  lzma_test_encoder e;
  for (uint8_t c : text_bytes("xyz0123456789"))
    e.literal(c);
  e.match(12, 3);  // "xyz"
  e.literal('-');
  e.short_repeat();  // one byte from 13 back: 'x' ... after "-" it is '1'
  e.match(12, 2);
  const decode_result r = decode_symbols(e);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.output, e.window());
}

TEST(lzma_symbols, distance_reaching_before_the_first_byte_is_corrupt)
{
  for (uint32_t distance : {7u, 8u}) {
    lzma_test_encoder e;
    for (uint8_t c : text_bytes("eight by"))
      e.literal(c);
    e.match(distance, 4);  // value 7 reaches the first byte, 8 one before it
    const decode_result r = decode_symbols(e);
    if (distance == 7) {
      ASSERT_EQ(r.status, 0) << r.message;
      EXPECT_EQ(r.output, text_bytes("eight byeigh"));
    } else {
      EXPECT_EQ(r.status, -1);
      EXPECT_EQ(r.message, CORRUPT);
      EXPECT_TRUE(r.heap_empty);
    }
  }
}

TEST(lzma_symbols, largest_distance_value_is_always_corrupt)
{
  lzma_test_encoder e;
  e.literal('a');
  e.match(0xFFFFFFFF, 2);
  const decode_result r = decode_symbols(e, 39);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.message, CORRUPT);
}

TEST(lzma_symbols, distance_at_the_window_size_is_corrupt_with_more_output)
{
  // Window property 0: 4 KiB. 5000 stored bytes, then an LZMA chunk that
  // keeps the dictionary and reaches back 4096 (value 4095) or 4097.
  bytes stored(5000);
  for (size_t i = 0; i < stored.size(); ++i)
    stored[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  for (uint32_t distance : {4095u, 4096u}) {
    lzma_test_encoder e;
    const bytes rc_prefix;
    // The encoder's window must know the stored bytes for matched
    // literals; a match right away needs only the distance.
    e.match(distance, 2);
    const bytes rc = e.finish();
    const bytes out = stored + bytes{stored[5000 - distance - 1], stored[5000 - distance]};
    const bytes data = stored_chunk(bytes(stored.begin(), stored.begin() + 4000)) +
                       stored_chunk(bytes(stored.begin() + 4000, stored.end()), 0x02) +
                       lzma_chunk_of(rc, 2, 0xC0);
    const decode_result r = decode(stream_of(data, out, 0), out.size());
    if (distance == 4095) {
      ASSERT_EQ(r.status, 0) << r.message;
      EXPECT_EQ(r.output, out);
    } else {
      EXPECT_EQ(r.status, -1);
      EXPECT_EQ(r.message, CORRUPT);
    }
  }
}

TEST(lzma_symbols, distance_before_a_dictionary_reset_is_corrupt)
{
  // Bytes written before the reset stay in the output but out of reach.
  lzma_test_encoder e;
  e.match(0, 2);
  const bytes rc = e.finish();
  const bytes data = stored_chunk(text_bytes("before")) + lzma_chunk_of(rc, 2, 0xE0);
  const decode_result r = decode(stream_of(data, text_bytes("beforere")), 8);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.message, CORRUPT);
}

TEST(lzma_symbols, chunk_in_the_last_bytes_decodes_from_the_tail_buffer)
{
  // A whole chunk within the input's last 20 bytes is decoded from the
  // tail buffer; cut short by its last byte, the run needs one of the
  // zeros behind it, which makes the data corrupt.
  lzma_test_encoder e;
  e.literal('Q');
  const bytes rc = e.finish();
  ASSERT_LT(rc.size(), 20u);
  const decode_result whole = decode(stream_of(lzma_chunk_of(rc, 1), text_bytes("Q")), 1);
  EXPECT_EQ(whole.status, 0) << whole.message;
  EXPECT_EQ(whole.output, text_bytes("Q"));
  const bytes cut(rc.begin(), rc.end() - 1);
  const decode_result r = decode(stream_of(lzma_chunk_of(cut, 1), text_bytes("Q")), 1);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.message, CORRUPT);
}

}  // namespace
}  // namespace xz_test
