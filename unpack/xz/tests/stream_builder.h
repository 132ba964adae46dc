// Builds .xz streams piece by piece for the decoder's tests, so that each
// field can be broken on its own. The CRCs are taken bit by bit here,
// independently of the decoder's table-driven CRC-32.
#pragma once

#include <stdint.h>

#include <algorithm>

#include <string>
#include <vector>

namespace xz_test {

using bytes = std::vector<uint8_t>;

inline bytes operator+(bytes a, const bytes &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline bytes le32(uint32_t v)
{
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

inline uint32_t bitwise_crc32(const uint8_t *p, size_t n, uint32_t crc = 0)
{
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline uint32_t crc32_of(const bytes &b) { return bitwise_crc32(b.data(), b.size()); }

inline bytes multibyte(uint64_t v)
{
  bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v != 0 ? b | 0x80 : b);
  } while (v != 0);
  return out;
}

inline bytes text_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// The 67-byte text below as one LZMA chunk (control 0xE0, properties 0x5D:
// lc 3, lp 0, pb 2) and the end marker, as `xz --format=raw` made it.
inline const std::string &lzma_text()
{
  static const std::string t =
      "Kestu kernel, Kestu kernel, Kestu kernel! 0123456789 Kestu kernel!\n";
  return t;
}
inline const bytes &lzma_chunk()
{
  static const bytes b = {0xe0, 0x00, 0x42, 0x00, 0x24, 0x5d, 0x00, 0x25, 0x99, 0x4a, 0x67,
                          0x6f, 0xe5, 0xc4, 0xf3, 0x95, 0xc1, 0xdd, 0x3a, 0xb5, 0xfc, 0x14,
                          0xe8, 0xb7, 0x57, 0x24, 0x22, 0x3b, 0xb6, 0x3b, 0x12, 0xb4, 0xaa,
                          0xd1, 0x27, 0xf1, 0x0d, 0x05, 0x5f, 0xc4, 0x09, 0x40, 0x00, 0x00};
  return b;
}

// A stored chunk (control 0x01 resets the dictionary, 0x02 does not).
inline bytes stored_chunk(const bytes &data, uint8_t control = 0x01)
{
  const uint32_t n = static_cast<uint32_t>(data.size()) - 1;
  return bytes{control, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)} + data;
}

inline bytes stream_header(uint8_t check = 1, uint8_t flags0 = 0)
{
  const bytes flags = {flags0, check};
  return bytes{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00} + flags + le32(crc32_of(flags));
}

inline bytes lzma2_filter(uint8_t dict = 12) { return {0x21, 0x01, dict}; }

// A block header around body (flags, sizes and filter flags): the size
// byte, zero padding to a multiple of 4 and the CRC-32.
inline bytes block_header(const bytes &body, int extra_words = 0)
{
  bytes h = bytes{0} + body;
  while ((h.size() + 4) % 4 != 0)
    h.push_back(0);
  for (int i = 0; i < extra_words * 4; ++i)
    h.push_back(0);
  h[0] = static_cast<uint8_t>((h.size() + 4) / 4 - 1);
  return h + le32(crc32_of(h));
}

// Recomputes the CRC-32 at the end of a block header after an edit.
inline void reseal(bytes &h)
{
  const bytes body(h.begin(), h.end() - 4);
  const bytes crc = le32(crc32_of(body));
  std::copy(crc.begin(), crc.end(), h.end() - 4);
}

struct block_parts {
  bytes header;
  bytes data;     // the LZMA2 data
  bytes padding;  // zeros to a multiple of 4
  bytes check;    // CRC-32 of the output, or nothing
  bytes output;   // what the block decodes to
  uint64_t unpadded() const { return header.size() + data.size() + check.size(); }
};

inline block_parts make_block(const bytes &header, const bytes &data, const bytes &output,
                              uint8_t check = 1)
{
  block_parts b{header, data, {}, {}, output};
  while ((b.data.size() + b.padding.size()) % 4 != 0)
    b.padding.push_back(0);
  if (check == 1)
    b.check = le32(crc32_of(output));
  return b;
}

struct record {
  uint64_t unpadded;
  uint64_t uncompressed;
};

// Index from indicator through CRC.
inline bytes make_index(const std::vector<record> &records)
{
  bytes i = bytes{0} + multibyte(records.size());
  for (const record &r : records)
    i = i + multibyte(r.unpadded) + multibyte(r.uncompressed);
  while (i.size() % 4 != 0)
    i.push_back(0);
  return i + le32(crc32_of(i));
}

// Footer for an index of index_size bytes (CRC included).
inline bytes make_footer(uint64_t index_size, uint8_t check = 1, uint8_t flags0 = 0)
{
  const bytes body = le32(static_cast<uint32_t>(index_size / 4 - 1)) + bytes{flags0, check};
  return le32(crc32_of(body)) + body + bytes{0x59, 0x5A};
}

inline void reseal_footer(bytes &f)
{
  const bytes body(f.begin() + 4, f.begin() + 10);
  const bytes crc = le32(crc32_of(body));
  std::copy(crc.begin(), crc.end(), f.begin());
}

// A whole stream in parts, each of which a test may break.
struct stream_parts {
  uint8_t check = 1;
  bytes header;
  std::vector<block_parts> blocks;
  bytes index;
  bytes footer;
  bytes trailer;  // whatever follows the footer

  // Index and footer from the blocks as they are now.
  void seal()
  {
    std::vector<record> records;
    for (const block_parts &b : blocks)
      records.push_back({b.unpadded(), b.output.size()});
    index = make_index(records);
    footer = make_footer(index.size(), check);
  }
  bytes join() const
  {
    bytes s = header;
    for (const block_parts &b : blocks)
      s = s + b.header + b.data + b.padding + b.check;
    return s + index + footer + trailer;
  }
  bytes output() const
  {
    bytes o;
    for (const block_parts &b : blocks)
      o = o + b.output;
    return o;
  }
};

// Two blocks: an LZMA chunk followed by a stored chunk, then a stored-only
// block through the ARM filter.
inline stream_parts standard_stream(uint8_t check = 1)
{
  stream_parts s;
  s.check = check;
  s.header = stream_header(check);
  const bytes text = text_bytes(lzma_text());
  const bytes stored = text_bytes("and a stored chunk.");
  bytes data1(lzma_chunk().begin(), lzma_chunk().end() - 1);  // without the end marker
  data1 = data1 + stored_chunk(stored, 0x02) + bytes{0x00};
  s.blocks.push_back(
      make_block(block_header(bytes{0x00} + lzma2_filter()), data1, text + stored, check));
  const bytes arm_text = text_bytes("no branches in here, only text.");
  s.blocks.push_back(make_block(block_header(bytes{0x01, 0x07, 0x00} + lzma2_filter()),
                                stored_chunk(arm_text) + bytes{0x00}, arm_text, check));
  s.seal();
  return s;
}

}  // namespace xz_test
