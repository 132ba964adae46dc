// Decoder speed: unpack_xz_buffer (the image's one-shot call) against
// liblzma's lzma_stream_buffer_decode on the same streams, in MB/s of
// output; prints the ratio ours / liblzma per stream at the end.
//
//   xz_decode_bench [benchmark options] STREAM.xz...
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "unpack/heap.h"
#include "unpack/xz/xz.h"

namespace {

// One input file held in memory. Registered benchmarks keep pointers to these, so both decoders
// read the same bytes and fill a buffer of decoded_size bytes.
struct stream {
  std::string name;
  std::vector<uint8_t> xz;
  size_t decoded_size;
};

// Filled completely before main registers a benchmark: push_back may move the elements, and the
// benchmarks hold their addresses until the run ends.
std::vector<stream> streams;
alignas(8) uint8_t decoder_heap[0x10000];

// Handed to unpack_xz_buffer as its failure callback; aborting ends the program, so a decode that
// reports failure never becomes a timing.
void report_failure(const char *message)
{
  fprintf(stderr, "decoder: %s\n", message);
  abort();
}

// Decodes a whole stream in one call and returns the bytes written. The memory limit is
// effectively off, and a null allocator makes liblzma use malloc and free.
size_t liblzma_decode(const stream &s, uint8_t *out, size_t capacity)
{
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, s.xz.data(), &in_pos, s.xz.size(), out,
                                &out_pos, capacity) != LZMA_OK) {
    fprintf(stderr, "liblzma failed on %s\n", s.name.c_str());
    abort();
  }
  return out_pos;
}

void bench_ours(benchmark::State &state, const stream *s)
{
  // Allocated and zeroed before the timed loop, so neither cost is counted.
  std::vector<uint8_t> out(s->decoded_size);
  heap_base = reinterpret_cast<uintptr_t>(decoder_heap);
  heap_limit = heap_base + sizeof decoder_heap;
  for (auto _ : state) {
    unpack_xz_buffer(s->xz.data(), static_cast<uint32_t>(s->xz.size()), out.data(), report_failure);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts output bytes, not compressed ones; the library turns this into the bytes_per_second
  // counter that ratio_reporter reads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->decoded_size));
}

void bench_liblzma(benchmark::State &state, const stream *s)
{
  std::vector<uint8_t> out(s->decoded_size);
  for (auto _ : state) {
    liblzma_decode(*s, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->decoded_size));
}

// Console output as usual, plus the best MB/s of each benchmark over its
// repetitions, kept for the ratio (the best run is the one least disturbed
// by whatever else the machine is doing).
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> mb_per_s;
  void ReportRuns(const std::vector<Run> &runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      // Skips aggregates such as mean and median, which are not single runs.
      if (r.run_type != Run::RT_Iteration)
        continue;
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end())
        continue;
      // A new key starts at 0.0, so the first repetition sets it and later ones replace it only
      // when faster.
      double &best = mb_per_s[r.run_name.function_name];
      if (it->second.value / 1e6 > best)
        best = it->second.value / 1e6;
    }
  }
};

bool load(const char *path, stream &s)
{
  FILE *f = fopen(path, "rb");
  if (f == nullptr)
    return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    s.xz.insert(s.xz.end(), buf, buf + n);
  fclose(f);
  std::string p = path;
  const size_t slash = p.find_last_of('/');
  s.name = p.substr(slash == std::string::npos ? 0 : slash + 1);
  // The decoded size is learnt by decoding once into 512 MiB; a stream with more output makes
  // liblzma_decode abort.
  std::vector<uint8_t> out(512u << 20);
  s.decoded_size = liblzma_decode(s, out.data(), out.size());
  return true;
}

}  // namespace

int main(int argc, char **argv)
{
  // Takes the library's own options out of argv, leaving the stream paths for the loop.
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    stream s;
    if (!load(argv[i], s)) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    streams.push_back(std::move(s));
  }
  if (streams.empty()) {
    fprintf(stderr, "usage: xz_decode_bench [benchmark options] STREAM.xz...\n");
    return 2;
  }
  for (const stream &s : streams) {
    benchmark::RegisterBenchmark(("ours/" + s.name).c_str(), bench_ours, &s)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("liblzma/" + s.name).c_str(), bench_liblzma, &s)
        ->Unit(benchmark::kMillisecond);
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nbest of the repetitions, MB/s of output\n%-14s %12s %12s %8s\n", "stream", "ours MB/s",
         "liblzma MB/s", "ratio");
  for (const stream &s : streams) {
    // The keys must match the registered names. A benchmark that did not run reads as 0 here, and
    // the ratio then prints as 0.
    const double ours = reporter.mb_per_s["ours/" + s.name];
    const double ref = reporter.mb_per_s["liblzma/" + s.name];
    printf("%-14s %12.1f %12.1f %8.3f\n", s.name.c_str(), ours, ref, ref > 0 ? ours / ref : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
