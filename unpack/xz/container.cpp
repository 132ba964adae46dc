// The .xz container: stream header, blocks (header, data, padding, check),
// index and stream footer, for the subset this system uses.
#include <string.h>

#include "lib/invariant.h"
#include "unpack/heap.h"
#include "unpack/xz/xz_layers.h"

namespace {

constexpr uint8_t xz_stream_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t LZMA2_FILTER_ID = 0x21;
// Being the largest 64-bit value, an absent size never trips the "greater than" tests in
// decode_block_data. A coded size holds at most 63 bits, so it cannot be mistaken for this mark.
constexpr uint64_t SIZE_ABSENT = ~static_cast<uint64_t>(0);

uint32_t read_le32(const uint8_t *p)
{
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_le64(uint8_t *p, uint64_t v)
{
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void clear_ledger(size_ledger *l)
{
  l->unpadded_sum = 0;
  l->uncompressed_sum = 0;
  l->ledger_crc = 0;
}

// Chains the ledger's 24-byte image into its own CRC.
void seal_ledger(size_ledger *l)
{
  // Call this once per block or index record, after both sums are updated. The sums alone would
  // not notice two records swapped; the chained CRC does, because each image contains the CRC left
  // by the record before it.
  uint8_t image[24];
  put_le64(image, l->unpadded_sum);
  put_le64(image + 8, l->uncompressed_sum);
  put_le64(image + 16, l->ledger_crc);  // CRC in bytes 16-19, zeros in 20-23
  l->ledger_crc = accumulate_crc32(image, sizeof image, l->ledger_crc);
}

// Equality stands in for comparing the index with the blocks record by record, so no list of block
// sizes has to be kept, however many blocks there are.
bool ledgers_equal(const size_ledger *a, const size_ledger *b)
{
  return a->unpadded_sum == b->unpadded_sum && a->uncompressed_sum == b->uncompressed_sum &&
         a->ledger_crc == b->ledger_crc;
}

// Compares the next input byte with the next byte of crc, lowest first; true
// when all four matched (crc and field_shift are then 0 again).
enum class crc_field { more, done, differs };
crc_field compare_crc_field(container_decoder *d, io_window *w)
{
  // field_shift is the cursor: 0, 8, 16, 24. For a crc of 0x11223344 the input must read 44 33 22
  // 11.
  while (d->field_shift < 32) {
    if (w->in_pos == w->in_size)
      return crc_field::more;
    if (w->in[w->in_pos++] != static_cast<uint8_t>(d->crc >> d->field_shift))
      return crc_field::differs;
    d->field_shift += 8;
  }
  // The next block's check and the index CRC both accumulate into this same register and rely on
  // it starting at 0.
  d->crc = 0;
  d->field_shift = 0;
  return crc_field::done;
}

// Needs all 12 bytes in header_buffer: magic in 0-5, flags in 6-7, CRC of the flags in 8-11. The
// CRC is tested before the flags are interpreted, so a damaged flag byte counts as corrupt and not
// as unsupported.
unpack_status read_stream_header(container_decoder *d)
{
  const uint8_t *h = d->header_buffer;
  if (memcmp(h, xz_stream_magic, sizeof xz_stream_magic) != 0)
    return UNPACK_BAD_MAGIC;
  if (accumulate_crc32(h + 6, 2, 0) != read_le32(h + 8))
    return UNPACK_CORRUPT;
  if (h[6] != 0 || h[7] > 15)
    return UNPACK_UNSUPPORTED;
  d->check_type = h[7];
  // Type 0 carries no check field, type 1 a CRC-32.
  if (d->check_type > 1)
    return UNPACK_UNSUPPORTED;
  return UNPACK_END;
}

unpack_status read_block_header(container_decoder *d)
{
  uint8_t *h = d->header_buffer;
  // From here on the size excludes the trailing CRC field, so it serves as the end limit for every
  // field parsed below.
  d->header_buffer_size -= 4;
  if (accumulate_crc32(h, d->header_buffer_size, 0) != read_le32(h + d->header_buffer_size))
    return UNPACK_CORRUPT;
  const uint32_t flags = h[1];
  d->header_buffer_pos = 2;
  // Bits 0-1 hold the number of filters less one. The mask refuses bit 1, leaving one or two
  // filters, along with the reserved bits 2-5.
  if ((flags & 0x3E) != 0)
    return UNPACK_UNSUPPORTED;
  d->header_compressed_size = SIZE_ABSENT;
  d->header_uncompressed_size = SIZE_ABSENT;
  if ((flags & 0x40) != 0) {
    // The header is already complete, so a number that runs into the limit is corrupt rather than
    // a reason to wait for input.
    if (read_multibyte_integer(d, h, &d->header_buffer_pos, d->header_buffer_size) != UNPACK_END)
      return UNPACK_CORRUPT;
    d->header_compressed_size = d->multibyte_value;
  }
  if ((flags & 0x80) != 0) {
    if (read_multibyte_integer(d, h, &d->header_buffer_pos, d->header_buffer_size) != UNPACK_END)
      return UNPACK_CORRUPT;
    d->header_uncompressed_size = d->multibyte_value;
  }
  d->filter_active = flags & 1;
  // A reference, so that the parsing below and read_multibyte_integer advance the same position.
  // It never passes end, which keeps the unsigned end - p from wrapping.
  uint32_t &p = d->header_buffer_pos;
  const uint32_t end = d->header_buffer_size;
  if (d->filter_active) {
    if (end - p < 2)
      return UNPACK_UNSUPPORTED;
    // Also sets the filter's position back to 0, as branch addresses count from the start of each
    // block.
    const unpack_status status = select_branch_filter(d->filter_state, h[p++]);
    if (status != 0)
      return status;
    if (h[p++] != 0)
      return UNPACK_UNSUPPORTED;
  }
  if (end - p < 2)
    return UNPACK_CORRUPT;
  // LZMA2 has to be the last filter in the chain; its single property byte gives the window size.
  if (h[p++] != LZMA2_FILTER_ID)
    return UNPACK_UNSUPPORTED;
  if (h[p++] != 1)
    return UNPACK_UNSUPPORTED;
  if (end - p < 1)
    return UNPACK_CORRUPT;
  const unpack_status status = set_lzma2_window_size(d->lzma2_state, h[p++]);
  if (status != 0)
    return status;
  for (; p < end; ++p)
    if (h[p] != 0)
      return UNPACK_UNSUPPORTED;
  d->header_buffer_pos = 0;
  d->block_compressed = 0;
  d->block_uncompressed = 0;
  return UNPACK_END;
}

// Decodes the whole block in one call. The window positions run over the entire stream, so the
// starting values are saved to get this block's share by subtraction.
unpack_status decode_block_data(container_decoder *d, io_window *w)
{
  d->in_start = w->in_pos;
  d->out_start = w->out_pos;
  const unpack_status status = d->filter_active
                                   ? run_branch_filter(d->filter_state, d->lzma2_state, w)
                                   : decode_lzma2_chunks(d->lzma2_state, w);
  d->block_compressed += w->in_pos - d->in_start;
  d->block_uncompressed += w->out_pos - d->out_start;
  if (d->block_compressed > d->header_compressed_size ||
      d->block_uncompressed > d->header_uncompressed_size)
    return UNPACK_CORRUPT;
  // Runs after the branch filter has converted the output, since the check covers the final bytes
  // and not the form LZMA2 produced.
  if (d->check_type == 1)
    d->crc = accumulate_crc32(w->out + d->out_start, w->out_pos - d->out_start, d->crc);
  if (status == UNPACK_END) {
    if (d->header_compressed_size != SIZE_ABSENT &&
        d->header_compressed_size != d->block_compressed)
      return UNPACK_CORRUPT;
    if (d->header_uncompressed_size != SIZE_ABSENT &&
        d->header_uncompressed_size != d->block_uncompressed)
      return UNPACK_CORRUPT;
    // The index records sizes without padding, so this must happen before READ_BLOCK_PADDING
    // raises block_compressed. A 12-byte header, 61 data bytes and a CRC add 12 + 61 + 4 = 77.
    d->block_ledger.unpadded_sum +=
        d->header_size + d->block_compressed + (d->check_type == 1 ? 4 : 0);
    d->block_ledger.uncompressed_sum += d->block_uncompressed;
    seal_ledger(&d->block_ledger);
    d->block_count += 1;
    return UNPACK_END;
  }
  // An unfinished block with no input left is truncated; with input left, the decoder could not go
  // on, which is reported as stalled.
  if (status == UNPACK_MORE)
    return w->in_pos == w->in_size ? UNPACK_CORRUPT : UNPACK_STALLED;
  return status;
}

// Layout of the 12 bytes: CRC in 0-3, backward size in 4-7, flags in 8-9, magic in 10-11. The CRC
// covers bytes 4-9, and the flags must repeat those of the stream header.
unpack_status read_stream_footer(container_decoder *d)
{
  const uint8_t *f = d->header_buffer;
  if (f[10] != 0x59 || f[11] != 0x5A)
    return UNPACK_CORRUPT;
  if (accumulate_crc32(f + 4, 6, 0) != read_le32(f))
    return UNPACK_CORRUPT;
  // The backward size: the index with its CRC field in 4-byte units, less one.
  if (d->index_size / 4 != read_le32(f + 4))
    return UNPACK_CORRUPT;
  if (f[8] != 0 || f[9] != d->check_type)
    return UNPACK_CORRUPT;
  return UNPACK_END;
}

}  // namespace

// Returns null if any of the three allocations fails, after releasing the earlier ones in reverse
// order. The caller owns the result and gives it back through free_container_decoder.
container_decoder *new_container_decoder(void)
{
  container_decoder *d = static_cast<container_decoder *>(heap_alloc(sizeof(container_decoder)));
  if (d == nullptr)
    return nullptr;
  d->filter_state = new_branch_filter();
  if (d->filter_state == nullptr) {
    heap_release(d);
    return nullptr;
  }
  d->lzma2_state = new_lzma2_unpacker();
  if (d->lzma2_state == nullptr) {
    heap_release(d->filter_state);
    heap_release(d);
    return nullptr;
  }
  restart_container_decoder(d);
  return d;
}

void free_container_decoder(container_decoder *d)
{
  if (d == nullptr)
    return;
  free_lzma2_unpacker(d->lzma2_state);
  heap_release(d->filter_state);
  heap_release(d);
}

// Fields not set here, such as check_type and header_size, are written by an earlier state before
// a later one reads them.
void restart_container_decoder(container_decoder *d)
{
  d->state = READ_STREAM_HEADER;
  d->field_shift = 0;
  d->crc = 0;
  d->block_compressed = 0;
  d->block_uncompressed = 0;
  d->block_count = 0;
  clear_ledger(&d->block_ledger);
  d->index_field = INDEX_RECORD_COUNT;
  d->index_size = 0;
  d->index_count = 0;
  clear_ledger(&d->index_ledger);
  d->header_buffer_pos = 0;
  d->header_buffer_size = 12;
}

// Copies no more than the input still holds or the header still lacks. False means the input ran
// out first; on true the position is back at 0, ready for parsing or the next header.
bool collect_header_bytes(container_decoder *d, io_window *w)
{
  uint32_t n = w->in_size - w->in_pos;
  if (n > d->header_buffer_size - d->header_buffer_pos)
    n = d->header_buffer_size - d->header_buffer_pos;
  memcpy(d->header_buffer + d->header_buffer_pos, w->in + w->in_pos, n);
  d->header_buffer_pos += n;
  w->in_pos += n;
  if (d->header_buffer_pos != d->header_buffer_size)
    return false;
  d->header_buffer_pos = 0;
  return true;
}

// Seven bits a byte, lowest group first, with the top bit set on all but the last: AC 02 gives
// 0x2C + (2 << 7) = 300. Advances the caller's position.
unpack_status read_multibyte_integer(container_decoder *d, const uint8_t *bytes, uint32_t *position,
                                     uint32_t limit)
{
  if (d->field_shift == 0)
    d->multibyte_value = 0;
  for (;;) {
    if (*position >= limit)
      return UNPACK_MORE;
    const uint32_t byte = bytes[(*position)++];
    d->multibyte_value |= static_cast<uint64_t>(byte & 0x7F) << d->field_shift;
    if ((byte & 0x80) == 0) {
      // A final zero byte adds nothing, so 80 00 is refused as an overlong form of 0. A lone 00 is
      // valid.
      if (byte == 0 && d->field_shift != 0)
        return UNPACK_CORRUPT;
      d->field_shift = 0;
      return UNPACK_END;
    }
    d->field_shift += 7;
    // Nine bytes fill 63 bits; a ninth that still announces another is refused before the shift
    // could outgrow 64 bits.
    if (d->field_shift == 63)
      return UNPACK_CORRUPT;
  }
}

// Each state names its successor before its status is tested below the switch; any status but
// UNPACK_END leaves the loop. The window must hold the whole input, as running short is treated as
// corrupt.
unpack_status run_container_decoder(container_decoder *d, io_window *w)
{
  restart_container_decoder(d);
  for (;;) {
    unpack_status status = UNPACK_END;
    switch (d->state) {
    case READ_STREAM_HEADER:
      if (!collect_header_bytes(d, w))
        return UNPACK_CORRUPT;
      status = read_stream_header(d);
      d->state = READ_BLOCK_START;
      break;
    case READ_BLOCK_START: {
      if (w->in_pos == w->in_size)
        return UNPACK_CORRUPT;
      // Only peeked at: a block's size byte belongs to the header that collect_header_bytes copies
      // and the CRC covers. For example, 2 means (2 + 1) * 4 = 12 bytes. Zero marks the index
      // instead.
      const uint32_t b = w->in[w->in_pos];
      if (b == 0) {
        d->in_start = w->in_pos;
        w->in_pos += 1;
        d->state = READ_INDEX_RECORDS;
      } else {
        d->header_buffer_pos = 0;
        d->header_size = d->header_buffer_size = (b + 1) * 4;
        d->state = READ_BLOCK_HEADER;
      }
      break;
    }
    case READ_BLOCK_HEADER:
      if (!collect_header_bytes(d, w))
        return UNPACK_CORRUPT;
      status = read_block_header(d);
      d->state = DECODE_BLOCK_DATA;
      break;
    case DECODE_BLOCK_DATA:
      status = decode_block_data(d, w);
      d->state = READ_BLOCK_PADDING;
      break;
    case READ_BLOCK_PADDING:
      // Headers are multiples of 4 bytes, so the data size alone decides the padding: 61 bytes are
      // followed by three zeros.
      while ((d->block_compressed & 3) != 0) {
        if (w->in_pos == w->in_size)
          return UNPACK_CORRUPT;
        if (w->in[w->in_pos++] != 0)
          return UNPACK_CORRUPT;
        d->block_compressed += 1;
      }
      d->state = READ_BLOCK_CHECK;
      break;
    case READ_BLOCK_CHECK:
      if (d->check_type == 1) {
        const crc_field result = compare_crc_field(d, w);
        if (result != crc_field::done)
          return UNPACK_CORRUPT;
      }
      d->state = READ_BLOCK_START;
      break;
    case READ_INDEX_RECORDS:
      // index_count is still 0 before the count is read, so the first condition is what gets the
      // loop started.
      while (d->index_field == INDEX_RECORD_COUNT || d->index_count != 0) {
        if (read_multibyte_integer(d, w->in, &w->in_pos, w->in_size) != UNPACK_END)
          return UNPACK_CORRUPT;
        if (d->index_field == INDEX_RECORD_COUNT) {
          d->index_count = d->multibyte_value;
          // Tying the count to the blocks decoded also bounds the number of records the loop will
          // read.
          if (d->index_count != d->block_count)
            return UNPACK_CORRUPT;
          d->index_field = INDEX_UNPADDED_SIZE;
        } else if (d->index_field == INDEX_UNPADDED_SIZE) {
          d->index_ledger.unpadded_sum += d->multibyte_value;
          d->index_field = INDEX_UNCOMPRESSED_SIZE;
        } else {
          d->index_ledger.uncompressed_sum += d->multibyte_value;
          seal_ledger(&d->index_ledger);
          d->index_count -= 1;
          d->index_field = INDEX_UNPADDED_SIZE;
        }
      }
      d->state = READ_INDEX_PADDING;
      break;
    case READ_INDEX_PADDING:
      while (((w->in_pos - d->in_start) & 3) != 0) {
        if (w->in_pos == w->in_size)
          return UNPACK_CORRUPT;
        if (w->in[w->in_pos++] != 0)
          return UNPACK_CORRUPT;
      }
      // Includes the zero marker byte and padding but not the CRC field. An 8-byte index gives 8 /
      // 4 = 2 in the footer test, matching 12 bytes with CRC as three units less one.
      d->index_size = w->in_pos - d->in_start;
      d->crc = accumulate_crc32(w->in + d->in_start, w->in_pos - d->in_start, d->crc);
      if (!ledgers_equal(&d->block_ledger, &d->index_ledger))
        return UNPACK_CORRUPT;
      d->state = READ_INDEX_CRC;
      break;
    case READ_INDEX_CRC:
      if (compare_crc_field(d, w) != crc_field::done)
        return UNPACK_CORRUPT;
      // Block headers have changed this size since the stream header was read.
      d->header_buffer_size = 12;
      d->state = READ_STREAM_FOOTER;
      break;
    case READ_STREAM_FOOTER:
      if (!collect_header_bytes(d, w))
        return UNPACK_CORRUPT;
      // Decoding ends here, with in_pos just past the footer; input that follows is left unread.
      return read_stream_footer(d);
    default:
      return UNPACK_CORRUPT;
    }
    KESTU_INVARIANT(w->in_pos <= w->in_size && w->out_pos <= w->out_size);
    if (status != UNPACK_END)
      return status;
  }
}

// The capacity is set to the 32-bit maximum, so the caller must provide an out buffer with room
// for everything the stream unpacks to.
int32_t unpack_xz_buffer(const uint8_t *in, uint32_t in_size, uint8_t *out, error_report_fn report)
{
  io_window w{in, 0, in_size, out, 0, 0xFFFFFFFF};
  return unpack_xz_window(&w, report);
}

int32_t unpack_xz_window(io_window *w, error_report_fn report)
{
  // Must come before any decoding, as accumulate_crc32 reads this table for every header and
  // check.
  build_crc_lookup_table();
  container_decoder *d = new_container_decoder();
  if (d == nullptr) {
    report("XZ decompressor ran out of memory");
    return -1;
  }
  const unpack_status status = run_container_decoder(d, w);
  // The heap is empty again before anything is reported.
  free_container_decoder(d);
  // Returns 0 on success; every other outcome calls report once and returns -1. Output already
  // written by then stays in the window.
  switch (status) {
  case UNPACK_END:
    return 0;
  case UNPACK_BAD_MAGIC:
    report("Input is not in the XZ format (wrong magic bytes)");
    break;
  case UNPACK_UNSUPPORTED:
    report("Input was encoded with settings that are not supported by this XZ decoder");
    break;
  case UNPACK_CORRUPT:
  case UNPACK_STALLED:
    report("XZ-compressed data is corrupt");
    break;
  default:
    report("Bug in the XZ decompressor");
    break;
  }
  return -1;
}
