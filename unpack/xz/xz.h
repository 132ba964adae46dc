// The XZ decoder's one-shot entry and the records every layer shares.
#pragma once

#include <stdint.h>

extern "C" {

// The positions of one decoder run, passed to every layer.
struct io_window {
  const uint8_t *in;  // input bytes (read only)
  uint32_t in_pos;    // next input byte; 0 at the start of the run
  uint32_t in_size;   // number of input bytes
  uint8_t *out;       // output bytes
  uint32_t out_pos;   // next output byte; 0 at the start of the run
  uint32_t out_size;  // capacity of the output; unpack_xz_buffer sets 0xffffffff: no bound
};
#if defined(KESTU_IMAGE)
static_assert(sizeof(io_window) == 24, "six 32-bit fields");
#endif

// Result of every layer of the decoder.
enum unpack_status : uint32_t {
  UNPACK_MORE = 0,         // stopped for want of input or output space; no error
  UNPACK_END = 1,          // end of the stream, of a multibyte integer, of the LZMA2 data
  UNPACK_BAD_MAGIC = 5,    // the stream does not begin with the XZ magic bytes
  UNPACK_UNSUPPORTED = 6,  // valid XZ, but outside the supported subset
  UNPACK_CORRUPT = 7,      // breaks the format, or the input ends before the stream
  UNPACK_STALLED = 8,      // the block-data layer made no progress although input remains
};

// Report callback: one NUL-terminated message.
typedef void (*error_report_fn)(const char *message);

// Decodes the one XZ stream at in into out, whose room has no bound: the
// caller must provide room for everything the stream decodes to. Returns 0
// when the stream was decoded to its footer, or -1 after one call of report
// (made when the decoder's heap blocks have been given back).
int32_t unpack_xz_buffer(const uint8_t *in, uint32_t in_size, uint8_t *out, error_report_fn report);

// unpack_xz_buffer over a window the caller sets up (positions 0), for
// callers that need to know where the run ended: after a return of 0,
// w->in_pos is the stream's end (one past its footer) and w->out_pos the
// number of bytes it decoded to.
int32_t unpack_xz_window(io_window *w, error_report_fn report);

// CRC-32 lookup table, in zero-initialised data; built by every
// unpack_xz_buffer call.
extern uint32_t crc_lookup_table[256];
}
