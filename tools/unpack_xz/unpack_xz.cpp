// unpack-xz IN OUT: decodes the one XZ stream in IN with the same one-shot
// run the image makes (unpack_xz_buffer's, through unpack_xz_window) and writes the result to OUT.
// On a failure it prints the decoder's message to stderr and exits 1.
//
// The one-shot call has no output bound: its 32-bit output position can
// reach at most 0xfffffffe. The output is therefore a 4 GiB anonymous
// reservation (pages are only taken when written), so no input, however
// hostile, can make the decoder write outside it. The decoder's window
// positions give the output's length and the stream's end; behind the end
// only stream padding (zeros, in groups of four) may follow.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "unpack/heap.h"
#include "unpack/xz/xz.h"

namespace {

constexpr uint64_t OUTPUT_RESERVATION = 1ull << 32;

void report_to_stderr(const char *message) { fprintf(stderr, "%s\n", message); }

bool read_file(const char *path, std::vector<uint8_t> &data)
{
  FILE *f = fopen(path, "rb");
  if (f == nullptr)
    return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    data.insert(data.end(), buf, buf + n);
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

// What follows the stream's end: nothing or stream padding (true), or
// else the message that says what is there.
bool only_stream_padding(const std::vector<uint8_t> &in, size_t end, const char *path)
{
  static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  size_t pos = end;
  while (pos < in.size() && in[pos] == 0)
    ++pos;
  const bool padding = (pos - end) % 4 == 0;
  if (pos == in.size() && padding)
    return true;
  if (padding && in.size() - pos >= sizeof magic && memcmp(&in[pos], magic, sizeof magic) == 0)
    fprintf(stderr, "unpack-xz: %s holds more than one XZ stream\n", path);
  else
    fprintf(stderr,
            "unpack-xz: %s holds trailing bytes that are not stream padding (from offset %zu)\n",
            path, end);
  return false;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "usage: unpack-xz IN OUT\n");
    return 2;
  }
  std::vector<uint8_t> in;
  if (!read_file(argv[1], in)) {
    fprintf(stderr, "unpack-xz: cannot read %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  if (in.size() > 0xFFFFFFFFu) {
    fprintf(stderr, "unpack-xz: %s is larger than 4 GiB\n", argv[1]);
    return 1;
  }
  void *out = mmap(nullptr, OUTPUT_RESERVATION, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (out == MAP_FAILED) {
    fprintf(stderr, "unpack-xz: cannot reserve the output: %s\n", strerror(errno));
    return 1;
  }
  // The decoder's heap: 64 KiB, as in the image.
  alignas(8) static uint8_t heap[0x10000];
  heap_base = reinterpret_cast<uintptr_t>(heap);
  heap_limit = heap_base + sizeof heap;

  static const uint8_t empty = 0;
  const uint8_t *data = in.empty() ? &empty : in.data();
  io_window w{data, 0,         static_cast<uint32_t>(in.size()), static_cast<uint8_t *>(out),
              0,    0xFFFFFFFF};
  if (unpack_xz_window(&w, report_to_stderr) != 0)
    return 1;
  if (!only_stream_padding(in, w.in_pos, argv[1]))
    return 1;
  const size_t length = w.out_pos;
  FILE *f = fopen(argv[2], "wb");
  if (f == nullptr || fwrite(out, 1, length, f) != length || fclose(f) != 0) {
    fprintf(stderr, "unpack-xz: cannot write %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  return 0;
}
