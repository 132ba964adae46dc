// Every fault of the container and the chunk layer, each in a stream that
// is otherwise valid, through the one-shot entry.
#include <gtest/gtest.h>

#include <functional>

#include "unpack/xz/tests/decode_harness.h"
#include "unpack/xz/tests/stream_builder.h"
#include "unpack/xz/xz_layers.h"

namespace xz_test {
namespace {

// The texts that tests here expect in the result's message. A change of wording in the decoder has
// to be repeated in these constants.
const char *const BAD_MAGIC = "Input is not in the XZ format (wrong magic bytes)";
const char *const UNSUPPORTED =
    "Input was encoded with settings that are not supported by this XZ decoder";
const char *const CORRUPT = "XZ-compressed data is corrupt";
const char *const OUT_OF_MEMORY = "XZ decompressor ran out of memory";

// Runs the unedited stream with and without a block check. The fault cases below rest on this one:
// if it fails, their failures say little about the fields they edit.
TEST(stream, standard_stream_decodes)
{
  for (uint8_t check : {0, 1}) {
    const stream_parts s = standard_stream(check);
    const decode_result r = decode(s.join(), s.output().size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.reports, 0);
    EXPECT_EQ(r.output, s.output());
    EXPECT_TRUE(r.heap_empty);
  }
}

// One edit of a fresh standard_stream and what decoding must then give.
struct fault_case {
  const char *name;
  // Must leave the parts it does not mean to break consistent, by seal() or by rebuilding the
  // index and footer by hand. It returns void, which the ASSERT macros used in some edits require.
  std::function<void(stream_parts &)> edit;
  const char *message;  // null: decodes
};

// Replaces a block header by one with a correct CRC-32, so the decoder gets past the checksum to
// the field under test. With plain_lzma2 and 253 extra words the header is 8 + 1012 + 4 = 1024
// bytes, and its size byte is 255, the largest it can hold.
void set_block_header(stream_parts &s, size_t block, const bytes &body, int extra_words = 0)
{
  s.blocks[block].header = block_header(body, extra_words);
  // The header's size is part of the unpadded size, so the index must be rebuilt after it changes.
  s.seal();
}

// Replaces a block's LZMA2 data and recomputes padding, check, index and footer. The check still
// covers b.output, so an edit that changes what the data decodes to must set output first.
void set_block_data(stream_parts &s, size_t block, const bytes &data)
{
  block_parts &b = s.blocks[block];
  // make_block builds a new value before the assignment, so handing it b's own header and output
  // by reference is fine.
  b = make_block(b.header, data, b.output, s.check);
  s.seal();
}

// Leaves s.check, the blocks and the footer as they were: the stream header alone names the other
// check type, under a correct CRC-32.
void set_stream_check(stream_parts &s, uint8_t check) { s.header = stream_header(check); }

// Flags 0x00 mean one filter and no size fields; the filter entry follows directly.
const bytes plain_lzma2 = bytes{0x00} + lzma2_filter();

// Sizes used below, for the unedited stream: block 0 has a 12-byte header, 66 bytes of data (43
// LZMA chunk, 22 stored chunk, 1 end marker), 2 of padding and decodes to 86 bytes; block 1 has a
// 12-byte header, 35 bytes of data, 1 of padding and decodes to 31. With 4-byte checks their
// unpadded sizes are 82 and 51.
const fault_case fault_cases[] = {
    // stream header
    {"bad_magic", [](stream_parts &s) { s.header[0] ^= 1; }, BAD_MAGIC},
    {"bad_magic_last_byte", [](stream_parts &s) { s.header[5] = 1; }, BAD_MAGIC},
    {"header_crc", [](stream_parts &s) { s.header[8] ^= 1; }, CORRUPT},
    {"header_crc_before_check_type",
     [](stream_parts &s) {
       s.header = stream_header(4);
       // Byte 8 is the first CRC byte, after 6 of magic and 2 of flags. The header now has two
       // faults, and the expected message fixes the order: the CRC is judged before the check
       // type.
       s.header[8] ^= 1;
     },
     CORRUPT},
    {"header_flags_byte6", [](stream_parts &s) { s.header = stream_header(1, 1); }, UNSUPPORTED},
    {"check_crc64", [](stream_parts &s) { set_stream_check(s, 4); }, UNSUPPORTED},
    {"check_sha256", [](stream_parts &s) { set_stream_check(s, 10); }, UNSUPPORTED},
    {"check_type_2", [](stream_parts &s) { set_stream_check(s, 2); }, UNSUPPORTED},
    {"check_type_16", [](stream_parts &s) { set_stream_check(s, 16); }, UNSUPPORTED},
    // block header
    {"block_header_crc", [](stream_parts &s) { s.blocks[0].header[2] ^= 1; }, CORRUPT},
    {"block_flags_three_filters",
     [](stream_parts &s) { set_block_header(s, 0, bytes{0x02} + lzma2_filter()); }, UNSUPPORTED},
    {"block_flags_reserved_bit",
     [](stream_parts &s) { set_block_header(s, 0, bytes{0x20} + lzma2_filter()); }, UNSUPPORTED},
    {"first_filter_x86",
     [](stream_parts &s) {
       // Flags 0x01 announce two filters, so the first entry is the branch filter and LZMA2 comes
       // second.
       set_block_header(s, 1, bytes{0x01, 0x04, 0x00} + lzma2_filter());
     },
     UNSUPPORTED},
    {"first_filter_id_8",
     [](stream_parts &s) {
       set_block_header(s, 1, bytes{0x01, 0x08, 0x00} + lzma2_filter());
     },
     UNSUPPORTED},
    {"first_filter_delta",
     [](stream_parts &s) {
       // Delta carries one property byte, here 0, so the entry is well formed and its id is what
       // gets refused.
       set_block_header(s, 1, bytes{0x01, 0x03, 0x01, 0x00} + lzma2_filter());
     },
     UNSUPPORTED},
    {"arm_filter_with_properties",
     [](stream_parts &s) {
       // Four property bytes are a start offset, which the format allows for a branch filter. Even
       // an offset of 0 is expected to be refused.
       set_block_header(s, 1, bytes{0x01, 0x07, 0x04, 0, 0, 0, 0} + lzma2_filter());
     },
     UNSUPPORTED},
    {"arm_filter_entry_too_short",
     [](stream_parts &s) {
       // Flags 0x81 mean two filters and an uncompressed size, 0x1F = 31. With the size byte that
       // makes four bytes, so no padding is added and the filter id is the last byte before the
       // CRC.
       set_block_header(s, 1, bytes{0x81, 0x1F, 0x07});
     },
     UNSUPPORTED},
    {"only_filter_not_lzma2",
     [](stream_parts &s) {
       set_block_header(s, 0, bytes{0x00, 0x03, 0x01, 0x00});
     },
     UNSUPPORTED},
    {"lzma2_two_property_bytes",
     [](stream_parts &s) {
       set_block_header(s, 0, bytes{0x00, 0x21, 0x02, 12, 0});
     },
     UNSUPPORTED},
    {"lzma2_entry_too_short",
     [](stream_parts &s) {
       set_block_header(s, 0, bytes{0x80, 0x53, 0x21});
     },
     CORRUPT},
    {"lzma2_property_missing",
     [](stream_parts &s) {
       // The entry promises one property byte, but size byte, flags, id and property size already
       // fill four bytes, so the CRC follows at once.
       set_block_header(s, 0, bytes{0x00, 0x21, 0x01});
     },
     CORRUPT},
    {"window_property_40",
     [](stream_parts &s) { set_block_header(s, 0, bytes{0x00} + lzma2_filter(40)); }, UNSUPPORTED},
    {"window_property_39",
     [](stream_parts &s) { set_block_header(s, 0, bytes{0x00} + lzma2_filter(39)); }, nullptr},
    {"header_padding_not_zero",
     [](stream_parts &s) {
       // The nonzero byte comes after four zeros, at header byte 9, so a decoder that looked just
       // at the first padding bytes would miss it.
       set_block_header(s, 0, plain_lzma2 + bytes{0, 0, 0, 0, 1});
     },
     UNSUPPORTED},
    {"largest_block_header", [](stream_parts &s) { set_block_header(s, 0, plain_lzma2, 253); },
     nullptr},
    {"compressed_size_runs_into_crc",
     [](stream_parts &s) {
       // Six bytes that each ask for another fill the header up to its CRC without ending the
       // integer. Reading must stop at the CRC rather than take its bytes as more digits.
       set_block_header(s, 0, bytes{0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
     },
     CORRUPT},
    {"sizes_named_exactly",
     [](stream_parts &s) {
       const block_parts &b = s.blocks[0];
       // Flags 0xC0 announce both sizes, compressed first. Here they are 66 and 86, one byte each.
       set_block_header(
           s, 0,
           bytes{0xC0} + multibyte(b.data.size()) + multibyte(b.output.size()) + lzma2_filter());
     },
     nullptr},
    {"compressed_size_smaller",
     [](stream_parts &s) {
       // Names 65 bytes for data that takes 66. The index is resealed with the true size, so the
       // header field is the one that disagrees.
       set_block_header(s, 0,
                        bytes{0x40} + multibyte(s.blocks[0].data.size() - 1) + lzma2_filter());
     },
     CORRUPT},
    {"compressed_size_larger",
     [](stream_parts &s) {
       set_block_header(s, 0,
                        bytes{0x40} + multibyte(s.blocks[0].data.size() + 1) + lzma2_filter());
     },
     CORRUPT},
    {"uncompressed_size_smaller",
     [](stream_parts &s) {
       set_block_header(s, 0,
                        bytes{0x80} + multibyte(s.blocks[0].output.size() - 1) + lzma2_filter());
     },
     CORRUPT},
    {"uncompressed_size_larger",
     [](stream_parts &s) {
       set_block_header(s, 0,
                        bytes{0x80} + multibyte(s.blocks[0].output.size() + 1) + lzma2_filter());
     },
     CORRUPT},
    {"size_encoding_80_00",
     [](stream_parts &s) {
       // Zero written in two bytes: the last byte adds nothing, and the format demands the
       // shortest encoding.
       set_block_header(s, 0, bytes{0x40, 0x80, 0x00} + lzma2_filter());
     },
     CORRUPT},
    // block data (chunk layer)
    {"first_chunk_02",
     [](stream_parts &s) {
       // Control 0x02 keeps the dictionary, but a block's first chunk has to reset it.
       set_block_data(s, 1, stored_chunk(s.blocks[1].output, 0x02) + bytes{0});
     },
     CORRUPT},
    {"first_chunk_80",
     [](stream_parts &s) {
       bytes d = s.blocks[0].data;
       d[0] = 0x80;
       // Controls below 0xC0 carry no properties byte. Leaving it in would shift the range
       // decoder's start bytes by one and add a second fault.
       d.erase(d.begin() + 5);  // no properties byte
       set_block_data(s, 0, d);
     },
     CORRUPT},
    {"first_chunk_a0",
     [](stream_parts &s) {
       bytes d = s.blocks[0].data;
       // 0xA0 resets the LZMA state but brings neither properties nor a dictionary reset.
       d[0] = 0xA0;
       d.erase(d.begin() + 5);
       set_block_data(s, 0, d);
     },
     CORRUPT},
    {"first_chunk_c0",
     [](stream_parts &s) {
       bytes d = s.blocks[0].data;
       // 0xC0 brings properties, so byte 5 stays; what is lacking is the dictionary reset.
       d[0] = 0xC0;
       set_block_data(s, 0, d);
     },
     CORRUPT},
    {"control_03",
     [](stream_parts &s) {
       set_block_data(s, 0, bytes{0x03, 0x00});
     },
     CORRUPT},
    {"control_7f_after_reset",
     [](stream_parts &s) {
       // The valid stored chunk in front meets the demand for a dictionary reset, so the refusal
       // must come from the control value itself.
       set_block_data(s, 1, stored_chunk(s.blocks[1].output) + bytes{0x7F, 0x00});
     },
     CORRUPT},
    {"lzma_without_properties_after_stored_reset",
     [](stream_parts &s) {
       bytes lz(lzma_chunk().begin(), lzma_chunk().end());
       lz[0] = 0x80;
       lz.erase(lz.begin() + 5);
       // The stored chunk resets the dictionary but sets no properties, so the LZMA chunk after it
       // still has to bring them.
       set_block_data(s, 0, stored_chunk(text_bytes("x")) + lz);
     },
     CORRUPT},
    {"properties_225",
     [](stream_parts &s) {
       bytes d = s.blocks[0].data;
       // The byte is (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225 is the
       // first value out of range.
       d[5] = 225;
       set_block_data(s, 0, d);
     },
     CORRUPT},
    {"properties_lc3_lp2",
     [](stream_parts &s) {
       bytes d = s.blocks[0].data;
       // 111 = (2 * 5 + 2) * 9 + 3, that is pb 2, lp 2, lc 3. Each is in range alone, but LZMA2
       // limits lc + lp to 4.
       d[5] = 111;
       set_block_data(s, 0, d);
     },
     CORRUPT},
    {"lzma_chunk_compressed_size_4",
     [](stream_parts &s) {
       // Sizes are stored minus 1, so this chunk claims 1 byte of output from 4 compressed bytes,
       // fewer than the five the range decoder needs to start.
       set_block_data(s, 0, bytes{0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D, 0, 0, 0, 0, 0x00});
     },
     CORRUPT},
    {"lzma_chunk_compressed_size_1",
     [](stream_parts &s) {
       set_block_data(s, 0, bytes{0xE0, 0x00, 0x00, 0x00, 0x00, 0x5D, 0, 0x00});
     },
     CORRUPT},
    {"lzma_chunk_compressed_bytes_left",
     [](stream_parts &s) {
       // Starts from the bare chunk instead of the block's data because the extra byte has to sit
       // directly behind the compressed bytes, before the stored chunk.
       bytes d(lzma_chunk().begin(), lzma_chunk().end() - 1);
       d[4] += 1;       // one compressed byte more than the symbols use
       d.push_back(0);  // that byte
       set_block_data(s, 0, d + stored_chunk(text_bytes("and a stored chunk."), 0x02) + bytes{0});
     },
     CORRUPT},
    {"lzma_chunk_output_short",
     [](stream_parts &s) {
       bytes d = s.blocks[0].data;
       // 0x42 becomes 0x41, so the chunk claims 66 bytes instead of 67 while its compressed size
       // stays 37.
       d[2] -= 1;  // the chunk ends inside its last symbols
       set_block_data(s, 0, d);
     },
     CORRUPT},
    {"lzma2_data_without_end_marker",
     [](stream_parts &s) {
       bytes d = s.blocks[1].data;
       // The remaining 34 bytes get two zeros of padding, so the joined block has the same bytes
       // as before and the first zero is read as the end marker. The difference lies in the index,
       // which now records 50 unpadded bytes where the decoder counts 51.
       d.pop_back();
       set_block_data(s, 1, d);
     },
     CORRUPT},
    {"block_padding_not_zero",
     [](stream_parts &s) {
       // Guards the write below: were the data a multiple of 4 long, there would be no padding to
       // break. A failed ASSERT leaves just this lambda, not the test.
       ASSERT_FALSE(s.blocks[0].padding.empty());
       s.blocks[0].padding[0] = 1;
     },
     CORRUPT},
    {"block_check", [](stream_parts &s) { s.blocks[1].check[3] ^= 0x80; }, CORRUPT},
    {"block_output_changed", [](stream_parts &s) { s.blocks[1].data[5] ^= 1; }, CORRUPT},
    // index
    {"index_count_too_small",
     [](stream_parts &s) {
       // One record for two blocks, with index CRC and footer both correct for the shorter index.
       s.index = make_index({{s.blocks[0].unpadded(), s.blocks[0].output.size()}});
       s.footer = make_footer(s.index.size());
     },
     CORRUPT},
    {"index_unpadded_size",
     [](stream_parts &s) {
       s.index = make_index({{s.blocks[0].unpadded() + 1, s.blocks[0].output.size()},
                             {s.blocks[1].unpadded(), s.blocks[1].output.size()}});
       s.footer = make_footer(s.index.size());
     },
     CORRUPT},
    {"index_uncompressed_size",
     [](stream_parts &s) {
       s.index = make_index({{s.blocks[0].unpadded(), s.blocks[0].output.size()},
                             {s.blocks[1].unpadded(), s.blocks[1].output.size() + 1}});
       s.footer = make_footer(s.index.size());
     },
     CORRUPT},
    {"index_records_swapped",
     [](stream_parts &s) {
       // Count and both sums agree with the blocks; the order alone differs. That is what the CRC
       // chained through size_ledger detects.
       s.index = make_index({{s.blocks[1].unpadded(), s.blocks[1].output.size()},
                             {s.blocks[0].unpadded(), s.blocks[0].output.size()}});
       s.footer = make_footer(s.index.size());
     },
     CORRUPT},
    {"index_count_80_00",
     [](stream_parts &s) {
       s.blocks.clear();
       // The count is 0, which is right for a stream without blocks, but takes two bytes where one
       // is enough.
       bytes i = {0x00, 0x80, 0x00, 0x00};
       s.index = i + le32(crc32_of(i));
       s.footer = make_footer(s.index.size());
     },
     CORRUPT},
    {"index_count_ten_bytes",
     [](stream_parts &s) {
       s.blocks.clear();
       // Nine bytes in a row ask for another, while a multibyte integer may have at most nine.
       bytes i = {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00};
       s.index = i + le32(crc32_of(i));
       s.footer = make_footer(s.index.size());
     },
     CORRUPT},
    {"index_padding_not_zero",
     [](stream_parts &s) {
       bytes body(s.index.begin(), s.index.end() - 4);
       // Makes sure the byte is padding and not part of a record. The records end after 6 bytes,
       // so the body has two zeros behind them.
       ASSERT_EQ(body.back(), 0);
       body.back() = 1;
       s.index = body + le32(crc32_of(body));
     },
     CORRUPT},
    {"index_crc", [](stream_parts &s) { s.index.back() ^= 1; }, CORRUPT},
    // footer
    {"footer_magic", [](stream_parts &s) { s.footer[11] = 0x5B; }, CORRUPT},
    {"footer_crc", [](stream_parts &s) { s.footer[1] ^= 1; }, CORRUPT},
    {"backward_size_plus_one",
     [](stream_parts &s) {
       // Byte 4 is the low byte of the stored index size, in words minus 1. The index has 12
       // bytes, stored as 2; 3 would mean 16.
       s.footer[4] += 1;
       reseal_footer(s.footer);
     },
     CORRUPT},
    {"backward_size_minus_one",
     [](stream_parts &s) {
       s.footer[4] -= 1;
       reseal_footer(s.footer);
     },
     CORRUPT},
    {"footer_flags_byte8",
     [](stream_parts &s) {
       // Bytes 8 and 9 repeat the stream header's flags and must equal them.
       s.footer[8] = 1;
       reseal_footer(s.footer);
     },
     CORRUPT},
    {"footer_check_type",
     [](stream_parts &s) {
       s.footer[9] = 0;
       reseal_footer(s.footer);
     },
     CORRUPT},
    // what must decode
    {"no_blocks",
     [](stream_parts &s) {
       // An empty stream is valid: its index is indicator, count 0, two zeros and the CRC, 8 bytes
       // in total, and the output is empty.
       s.blocks.clear();
       s.seal();
     },
     nullptr},
    {"trailing_bytes_not_read",
     [](stream_parts &s) { s.trailer = {0x12, 0x34, 0x56, 0x78, 0xFD, 0x37}; }, nullptr},
    {"check_none", [](stream_parts &s) { s = standard_stream(0); }, nullptr},
    {"nonzero_first_range_start_byte", [](stream_parts &s) { s.blocks[0].data[6] = 0x40; },
     nullptr},
    {"lzma_chunk_then_state_reset_chunk",
     [](stream_parts &s) {
       bytes second(lzma_chunk().begin(), lzma_chunk().end());
       second[0] = 0xC0;  // new properties, same dictionary
       block_parts &b = s.blocks[0];
       bytes d(lzma_chunk().begin(), lzma_chunk().end() - 1);
       // Set before set_block_data, which takes the block check from it. The second chunk repeats
       // the text, giving 134 bytes.
       b.output = text_bytes(lzma_text() + lzma_text());
       set_block_data(s, 0, d + second);
     },
     nullptr},
};

class stream_fault : public ::testing::TestWithParam<fault_case> {};

// Applies one edit and checks both outcomes. The heap must be given back and rewound on failure
// just as on success.
TEST_P(stream_fault, gives_its_message)
{
  stream_parts s = standard_stream();
  GetParam().edit(s);
  const bytes in = s.join();
  // The expected size is taken after the edit, since some edits change what the stream decodes to.
  const decode_result r = decode(in, s.output().size());
  EXPECT_TRUE(r.heap_empty);
  EXPECT_TRUE(r.heap_rewound);
  if (GetParam().message == nullptr) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.reports, 0) << r.message;
    EXPECT_EQ(r.output, s.output());
  } else {
    EXPECT_EQ(r.status, -1);
    // A failure must be reported exactly once, even when an inner layer found it.
    EXPECT_EQ(r.reports, 1);
    EXPECT_EQ(r.message, GetParam().message);
  }
}

// The case names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(cases, stream_fault, ::testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Cuts the stream at each length from 0 up to one byte short. Even an empty input or a cut inside
// the magic counts as corrupt, not as a wrong format.
TEST(stream, truncation_at_every_offset_is_corrupt)
{
  const stream_parts s = standard_stream();
  const bytes whole = s.join();
  for (size_t n = 0; n < whole.size(); ++n) {
    const decode_result r = decode(bytes(whole.begin(), whole.begin() + n), s.output().size());
    EXPECT_EQ(r.status, -1) << n;
    EXPECT_EQ(r.reports, 1) << n;
    EXPECT_EQ(r.message, CORRUPT) << n;
    EXPECT_TRUE(r.heap_empty) << n;
  }
}

TEST(stream, heap_too_small_for_any_of_the_three_blocks)
{
  const stream_parts s = standard_stream();
  // Room for none of them, for the container only, for the container and
  // the branch filter, for all three less one byte (the heap is aligned).
  const uintptr_t container = (sizeof(container_decoder) + 7) & ~uintptr_t{7};
  // branch_filter_state is two 32-bit fields, 8 bytes, so unlike the container it needs no
  // rounding up.
  const uintptr_t both = container + sizeof(branch_filter_state);
  // The sizes fail at successive allocations: container, branch filter, then the unpacker twice,
  // the last time by a single byte.
  for (uintptr_t size : {uintptr_t{64}, container + 4, both + 100, both + sizeof(lzma2_unpacker)}) {
    const decode_result r = decode(s.join(), s.output().size(), size);
    EXPECT_EQ(r.status, -1) << size;
    EXPECT_EQ(r.reports, 1) << size;
    EXPECT_EQ(r.message, OUT_OF_MEMORY) << size;
    EXPECT_TRUE(r.heap_empty) << size;
    // A refused first block has moved the pointer; later refusals
    // release what was taken, which rewinds it.
    EXPECT_EQ(r.heap_rewound, size != 64) << size;
  }
  // And with exactly enough room (the last byte is never handed out).
  const decode_result ok = decode(s.join(), s.output().size(), both + sizeof(lzma2_unpacker) + 1);
  EXPECT_EQ(ok.status, 0);
}

}  // namespace
}  // namespace xz_test
