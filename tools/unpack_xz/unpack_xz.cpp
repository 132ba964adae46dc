// unpack-xz IN OUT: decodes the one XZ stream in IN with the same one-shot
// call the image makes (unpack_xz_buffer) and writes the result to OUT. On a
// failure it prints the decoder's message to stderr and exits 1.
//
// The one-shot call has no output bound: its 32-bit output position can
// reach at most 0xfffffffe. The output is therefore a 4 GiB anonymous
// reservation (pages are only taken when written), so no input, however
// hostile, can make the decoder write outside it. The call returns no
// length; after a successful decode the stream's index, which the decoder
// has checked against the blocks it decoded, gives the output's length.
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

void report_to_stderr(const char *message)
{
    fprintf(stderr, "%s\n", message);
}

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

uint32_t le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A multibyte integer of the index, within [*pos, end).
bool index_integer(const std::vector<uint8_t> &in, size_t *pos, size_t end, uint64_t *value)
{
    *value = 0;
    for (int shift = 0; shift < 63 && *pos < end; shift += 7) {
        const uint8_t b = in[(*pos)++];
        *value |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0)
            return true;
    }
    return false;
}

// The decoded length from the footer and index at the input's end (behind
// them only stream padding, zeros, may follow). False unless they describe
// one stream that begins at offset 0: the stream the decoder just checked.
bool decoded_length(const std::vector<uint8_t> &in, uint64_t *length)
{
    size_t end = in.size();
    while (end >= 4 && le32(&in[end - 4]) == 0)
        end -= 4;
    if (end < 24 || in[end - 2] != 0x59 || in[end - 1] != 0x5A)
        return false;
    const size_t footer = end - 12;
    const uint64_t index_size = (static_cast<uint64_t>(le32(&in[footer + 4])) + 1) * 4;  // CRC included
    if (index_size > footer - 12)
        return false;
    const size_t index = footer - index_size;
    size_t pos = index + 1;
    uint64_t count, stream = 12 + index_size + 12, total = 0;
    if (in[index] != 0 || !index_integer(in, &pos, footer - 4, &count))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t unpadded, uncompressed;
        if (!index_integer(in, &pos, footer - 4, &unpadded) || !index_integer(in, &pos, footer - 4, &uncompressed))
            return false;
        stream += (unpadded + 3) & ~static_cast<uint64_t>(3);
        total += uncompressed;
    }
    *length = total;
    return stream == end;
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
    if (unpack_xz_buffer(data, static_cast<uint32_t>(in.size()), static_cast<uint8_t *>(out), report_to_stderr) != 0)
        return 1;
    uint64_t length;
    if (!decoded_length(in, &length)) {
        fprintf(stderr, "unpack-xz: %s holds more than one XZ stream\n", argv[1]);
        return 1;
    }
    FILE *f = fopen(argv[2], "wb");
    if (f == nullptr || fwrite(out, 1, length, f) != length || fclose(f) != 0) {
        fprintf(stderr, "unpack-xz: cannot write %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    return 0;
}
