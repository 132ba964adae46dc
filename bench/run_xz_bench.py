#!/usr/bin/python3
"""Makes the benchmark's streams (once; kept in WORKDIR) and runs the decoder
benchmark over them:
  arm32    32 MiB of the machine's ARM code, ARM branch filter + LZMA2 preset 6
           (the payload's kind: CRC-32 check, one block)
  mixed32  32 MiB of text and binary data, LZMA2 preset 6, CRC-32

Then, when the ARM build tree holds bench/xz_arm_bench and qemu-arm is
installed, the same streams are decoded by the image's decoder compiled for
ARM, under qemu-arm (user-mode emulation), and the time per output byte is
printed, with a check of the output's CRC-32 against Python's lzma module.

  run_xz_bench.py BENCH_BINARY WORKDIR [ARM_BUILD_DIR [benchmark options]]
"""
import lzma
import os
import shutil
import struct
import subprocess
import sys
import zlib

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
    arm_dir = sys.argv[3] if len(sys.argv) > 3 else ""
    opts = sys.argv[4:] or ["--benchmark_repetitions=5", "--benchmark_min_time=0.5"]
    # Both decoders on the same single processor, so that neither gains or
    # loses by where the scheduler happens to put it.
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpus[-1]})
    print("benchmarks pinned to processor %d" % cpus[-1])
    status = subprocess.run([bench] + opts + paths).returncode
    arm_bench = os.path.join(arm_dir, "bench", "xz_arm_bench") if arm_dir else ""
    if arm_bench and os.path.exists(arm_bench) and shutil.which("qemu-arm"):
        print("\nARM build of the decoder under qemu-arm (best of 3 runs)")
        print("%-14s %12s %10s %s" % ("stream", "ns/byte", "MB/s", "output"))
        for path in paths:
            with open(path, "rb") as fh:
                stream = fh.read()
            expect = lzma.decompress(stream)
            r = subprocess.run(["qemu-arm", arm_bench], input=struct.pack("<I", len(expect)) + stream,
                               stdout=subprocess.PIPE, check=False)
            words = r.stdout.decode().split()
            if r.returncode != 0 or len(words) != 4:
                print("%-14s failed: %r" % (os.path.basename(path), r.stdout))
                status = 1
                continue
            ns, crc = int(words[1]), int(words[3])
            ok = "ok" if crc == zlib.crc32(expect) else "WRONG"
            print("%-14s %12.2f %10.1f %s" % (os.path.basename(path), ns / len(expect), len(expect) / ns * 1e3, ok))
    else:
        print("\n(no ARM build of the decoder benchmark; `make arm` first to get ARM figures)")
    return status


if __name__ == "__main__":
    sys.exit(main())
