// The layers below unpack_xz_buffer: the container (stream, blocks, index),
// the LZMA2 chunk parser with the LZMA decoder, the ARM branch filter and the
// CRC-32. The records here live in the decoder's heap blocks, uncleared:
// every field is written before it is read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "unpack/xz/xz.h"

// The image's code paths and a host's differ in three places, each chosen
// by measurement: the literal-bit step, the match copy and the CRC-32 lanes.
// ARM builds take the image's; a host build takes them too when
// KESTU_XZ_IMAGE_PATHS is defined, so its tests and fuzzers run the image's
// paths as well as the host's.
#if defined(__arm__) || defined(KESTU_XZ_IMAGE_PATHS)
#define XZ_IMAGE_PATHS 1
#else
#define XZ_IMAGE_PATHS 0
#endif

// ---- CRC-32 (the reflected polynomial 0xEDB88320 of zlib and IEEE 802.3) ----

void build_crc_lookup_table(void);
// Continues a CRC-32 over length bytes; a length of 0 returns crc unchanged.
uint32_t accumulate_crc32(const uint8_t *bytes, uint32_t length, uint32_t crc);

// ---- LZMA decoder state and LZMA2 chunk parser ----

// The input of one LZMA run may be read up to this many bytes past the index
// at which it starts its last symbol (final normalisation included): the
// symbol loop tests the input position once per symbol, not per byte.
constexpr uint32_t LZMA_TAIL_MARGIN = 21;

enum chunk_state_kind : uint32_t {
  CHUNK_CONTROL = 0,            // the control byte
  CHUNK_UNCOMPRESSED_HIGH = 1,  // bits 8-15 of the uncompressed size minus 1
  CHUNK_UNCOMPRESSED_LOW = 2,   // bits 0-7 of the uncompressed size minus 1
  CHUNK_COMPRESSED_HIGH = 3,    // bits 8-15 of the compressed size minus 1
  CHUNK_COMPRESSED_LOW = 4,     // bits 0-7 of the compressed size minus 1
  CHUNK_PROPERTIES = 5,         // the lc/lp/pb properties byte
  CHUNK_RANGE_START = 6,        // the five range-decoder start bytes
  CHUNK_LZMA_DATA = 7,          // LZMA data, through decode_lzma_symbols
  CHUNK_STORED_DATA = 8,        // the bytes of a stored chunk
};

// One length model: choice bits and the low, mid and high trees.
struct length_model {
  uint16_t length_choice;     // 0: length 2..9
  uint16_t length_choice_2;   // 0: length 10..17, 1: 18..273
  uint16_t low_trees[16][8];  // 3-bit trees, per position state
  uint16_t mid_trees[16][8];  // 3-bit trees, per position state
  uint16_t high_tree[256];    // 8-bit tree
};

// The twelve LZMA states: what the last one to three symbols were, which
// chooses the probabilities of the next. Literal-side states come first, so
// "state < LZMA_STATE_LITERAL_STATES" means "the last symbol was a literal".
enum lzma_state_value : uint32_t {
  LZMA_STATE_LIT_LIT = 0,           // literal after literals
  LZMA_STATE_MATCH_LIT_LIT = 1,     // match, literal, literal
  LZMA_STATE_REP_LIT_LIT = 2,       // long repeat, literal, literal
  LZMA_STATE_SHORTREP_LIT_LIT = 3,  // short repeat, literal, literal
  LZMA_STATE_MATCH_LIT = 4,         // match, then a literal
  LZMA_STATE_REP_LIT = 5,           // long repeat, then a literal
  LZMA_STATE_SHORTREP_LIT = 6,      // short repeat, then a literal
  LZMA_STATE_LIT_MATCH = 7,         // literal, then a match
  LZMA_STATE_LIT_LONGREP = 8,       // literal, then a long repeat
  LZMA_STATE_LIT_SHORTREP = 9,      // literal, then a short repeat
  LZMA_STATE_NONLIT_MATCH = 10,     // match or repeat, then a match
  LZMA_STATE_NONLIT_REP = 11,       // match or repeat, then a repeat
};
constexpr uint32_t LZMA_STATE_LITERAL_STATES = 7;  // states 0..6 follow a literal
constexpr uint32_t LZMA_STATE_COUNT = 12;

// The adaptive bit probabilities (units of 1/2048 that the bit is 0).
struct lzma_probabilities {
  uint16_t match_flags[LZMA_STATE_COUNT][16];         // state, position state: literal or match
  uint16_t repeat_flags[LZMA_STATE_COUNT];            // state: new match or repeat
  uint16_t repeat0_flags[LZMA_STATE_COUNT];           // state: repeat of distance 0 or an older one
  uint16_t repeat1_flags[LZMA_STATE_COUNT];           // state: distance 1 or older
  uint16_t repeat2_flags[LZMA_STATE_COUNT];           // state: distance 2 or 3
  uint16_t repeat0_long_flags[LZMA_STATE_COUNT][16];  // state, position state: short or long repeat
  uint16_t distance_slot_trees[4][64];                // length class: 6-bit slot trees
  uint16_t special_distance_probs[114];               // reverse trees of slots 4..13
  uint16_t align_tree[16];                            // low 4 bits of large distances
  length_model match_length_model;                    // lengths of new matches
  length_model repeat_length_model;                   // lengths of long repeats
  uint16_t literal_coders[16][768];                   // coder index, tree position
};
constexpr uint32_t LZMA_PROBABILITY_COUNT = 14134;
static_assert(sizeof(lzma_probabilities) == LZMA_PROBABILITY_COUNT * 2,
              "no padding between groups");

struct lzma2_unpacker {
  // range decoder
  uint32_t rc_range;       // current range; 0xFFFFFFFF after a reset
  uint32_t rc_code;        // current code value; 0 after a reset
  uint32_t rc_start_left;  // start bytes still to read; 5 after a reset
  const uint8_t *rc_in;    // where the LZMA decoder reads: the input or tail_buffer
  uint32_t rc_in_pos;      // index in rc_in of the next byte
  uint32_t rc_in_limit;    // a new symbol starts only while rc_in_pos <= this
  // window: the output itself, from the latest dictionary reset on
  uint8_t *window_buffer;   // out + out_pos at the latest dictionary reset
  uint32_t window_flushed;  // position up to which out_pos has been advanced
  uint32_t window_pos;      // position of the next byte to write
  uint32_t window_filled;   // highest window_pos since the reset: reach of distances
  uint32_t window_limit;    // position at which the LZMA decoder stops
  uint32_t window_end;      // bytes from window_buffer to the end of the output
  uint32_t window_size;     // from the block's property byte; distances stay below it
  // chunk parser
  uint32_t chunk_state;           // a chunk_state_kind
  uint32_t next_chunk_state;      // entered after the compressed-size bytes
  uint32_t uncompressed_left;     // bytes of the LZMA chunk not yet delivered
  uint32_t compressed_left;       // bytes of the chunk's data not yet consumed
  uint8_t need_dictionary_reset;  // the next chunk must reset the dictionary
  uint8_t need_properties;        // the next LZMA chunk must carry properties
  // LZMA model
  uint32_t repeat_distance[4];     // most recent distances, newest first, each minus 1
  uint32_t lzma_state;             // an lzma_state_value
  uint32_t pending_length;         // rest of a match cut short by window_limit
  uint32_t literal_context_bits;   // lc, 0..4
  uint32_t literal_position_mask;  // (1 << lp) - 1
  uint32_t position_mask;          // (1 << pb) - 1
  lzma_probabilities probabilities;
  // input tail
  uint32_t tail_size;       // bytes held in tail_buffer (at most 20 between runs)
  uint8_t tail_buffer[63];  // a chunk's last bytes near the input's end, zeros behind
};

lzma2_unpacker *new_lzma2_unpacker(void);
void free_lzma2_unpacker(lzma2_unpacker *s);
unpack_status set_lzma2_window_size(lzma2_unpacker *s, uint8_t property);
unpack_status decode_lzma2_chunks(lzma2_unpacker *s, io_window *w);
// Decodes symbols while window_pos < window_limit and rc_in_pos <=
// rc_in_limit, then normalises once. False: a distance outside the window.
bool decode_lzma_symbols(lzma2_unpacker *s);

// ---- ARM branch filter ----

constexpr uint8_t BRANCH_FILTER_ARM = 7;

struct branch_filter_state {
  uint32_t filter_id;        // the selected filter, 7 (ARM)
  uint32_t filter_position;  // block offset of the first byte not yet converted
};

branch_filter_state *new_branch_filter(void);
unpack_status select_branch_filter(branch_filter_state *f, uint8_t id);
unpack_status run_branch_filter(branch_filter_state *f, lzma2_unpacker *s, io_window *w);
uint32_t arm_branch_filter_decode(branch_filter_state *f, uint8_t *buf, uint32_t count);

// ---- container ----

enum container_state : uint32_t {
  READ_STREAM_HEADER = 0,  // the 12-byte stream header
  READ_BLOCK_START = 1,    // a block header's first byte, or the index indicator
  READ_BLOCK_HEADER = 2,   // the rest of the block header
  DECODE_BLOCK_DATA = 3,   // the block's data, through the block-data layer
  READ_BLOCK_PADDING = 4,  // the block padding
  READ_BLOCK_CHECK = 5,    // the block's check field
  READ_INDEX_RECORDS = 6,  // the index's record count and records
  READ_INDEX_PADDING = 7,  // the index padding
  READ_INDEX_CRC = 8,      // the index's CRC-32
  READ_STREAM_FOOTER = 9,  // the 12-byte stream footer
};

enum index_field_kind : uint32_t {
  INDEX_RECORD_COUNT = 0,
  INDEX_UNPADDED_SIZE = 1,
  INDEX_UNCOMPRESSED_SIZE = 2,
};

// What a sequence of blocks adds up to; kept from the blocks and from the
// index, which must agree.
struct size_ledger {
  uint64_t unpadded_sum;      // sum of the unpadded sizes
  uint64_t uncompressed_sum;  // sum of the uncompressed sizes
  uint32_t ledger_crc;        // CRC-32 chained over the ledger after each block
};

struct container_decoder {
  uint32_t state;                     // a container_state
  uint32_t field_shift;               // next 7-bit group of a multibyte integer, or next CRC byte
  uint64_t multibyte_value;           // the multibyte integer being read
  uint32_t in_start;                  // in_pos where the block-data step or the index began
  uint32_t out_start;                 // out_pos where the block-data step began
  uint32_t crc;                       // CRC-32 of the block's output or of the index
  uint32_t check_type;                // 0 none, 1 CRC-32
  uint64_t header_compressed_size;    // from the block header; all ones when absent
  uint64_t header_uncompressed_size;  // from the block header; all ones when absent
  uint32_t header_size;               // the block header's size in bytes
  uint64_t block_compressed;          // compressed bytes of the block so far, then its padding
  uint64_t block_uncompressed;        // uncompressed bytes of the block so far
  uint64_t block_count;               // blocks completed
  size_ledger block_ledger;           // the blocks decoded so far
  uint32_t index_field;               // an index_field_kind: which integer comes next
  uint64_t index_size;                // index bytes from its indicator through its padding
  uint64_t index_count;               // index records still to read
  size_ledger index_ledger;           // the index records read so far
  uint32_t header_buffer_pos;         // bytes collected in header_buffer
  uint32_t header_buffer_size;        // bytes wanted in header_buffer
  uint8_t header_buffer[1024];        // stream header, block header or stream footer
  lzma2_unpacker *lzma2_state;        // LZMA2 and LZMA state
  branch_filter_state *filter_state;  // the branch filter's state
  uint8_t filter_active;              // 1: the current block runs through the branch filter
};

container_decoder *new_container_decoder(void);
void free_container_decoder(container_decoder *d);
void restart_container_decoder(container_decoder *d);
unpack_status run_container_decoder(container_decoder *d, io_window *w);
bool collect_header_bytes(container_decoder *d, io_window *w);
unpack_status read_multibyte_integer(container_decoder *d, const uint8_t *bytes, uint32_t *position,
                                     uint32_t limit);
