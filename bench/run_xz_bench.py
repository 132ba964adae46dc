#!/usr/bin/python3
"""Makes the benchmark's streams (once; kept in WORKDIR) and runs the decoder
benchmark over them:
  arm32    32 MiB of the machine's ARM code, ARM branch filter + LZMA2 preset 6
           (the payload's kind: CRC-32 check, one block)
  mixed32  32 MiB of text and binary data, LZMA2 preset 6, CRC-32

  run_xz_bench.py BENCH_BINARY WORKDIR [benchmark options]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unpack", "xz", "tests"))
import corpus  # noqa: E402

STREAMS = [
    ("arm32", corpus.arm, ["--arm", "--lzma2=preset=6"]),
    ("mixed32", corpus.mixed, ["-6"]),
]


def main():
    bench, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    paths = []
    for name, make, opts in STREAMS:
        path = os.path.join(work, name + ".xz")
        if not os.path.exists(path):
            raw = os.path.join(work, name + ".bin")
            with open(raw, "wb") as fh:
                fh.write(make(32 << 20))
            with open(path + ".tmp", "wb") as fh:
                subprocess.run(["xz", "-c", "-k", "-T1", "--check=crc32"] + opts + [raw], stdout=fh, check=True)
            os.rename(path + ".tmp", path)
            os.unlink(raw)
        paths.append(path)
    opts = sys.argv[3:] or ["--benchmark_repetitions=5", "--benchmark_min_time=0.5"]
    return subprocess.run([bench] + opts + paths).returncode


if __name__ == "__main__":
    sys.exit(main())
