#!/usr/bin/python3
"""Makes the benchmark's streams (once; kept in WORKDIR) and runs the decoder
benchmark over them:
  arm32    32 MiB of the machine's ARM code, ARM branch filter + LZMA2 preset 6
           (the payload's kind: CRC-32 check, one block)
  mixed32  32 MiB of text and binary data, LZMA2 preset 6, CRC-32

Then, given the ARM build tree, the same streams are decoded by the image's
decoder compiled for ARM (bench/xz_arm_bench) and by liblzma's own ARM build
(bench/liblzma_arm_bench), each under qemu-arm (user-mode emulation) and
timed inside the program; the time per output byte and the ratio are
printed, with a check of each output's CRC-32 against Python's lzma module.
A tree without those programs, or no qemu-arm, is a failure.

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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
import kestu_harness as kh  # noqa: E402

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
    lzma_bench = os.path.join(arm_dir, "bench", "liblzma_arm_bench") if arm_dir else ""
    if arm_bench and not (os.path.exists(arm_bench) and os.path.exists(lzma_bench)):
        print("\nno ARM build of the decoder benchmarks in %s (make arm builds them)" % arm_dir)
        status = 1
    elif arm_bench and not shutil.which("qemu-arm"):
        print("\nno qemu-arm for the ARM figures (tools/setup.sh installs qemu-user)")
        status = 1
    elif arm_bench:
        print("\nARM builds under qemu-arm, best of 3 runs each, timed inside each program:")
        print("ours (the image's decoder, ARMv6T2) against liblzma (Debian's armhf build,")
        print("lzma_stream_buffer_decode). Emulated time is not a board's time: qemu-arm")
        print("translates ARM code to the host's, so only the ratio says something.")
        print("%-14s %12s %10s %12s %10s %8s %s" % ("stream", "ours ns/B", "MB/s", "liblzma ns/B", "MB/s",
                                                  "ratio", "output"))
        for path in paths:
            with open(path, "rb") as fh:
                stream = fh.read()
            expect = lzma.decompress(stream)
            feed = struct.pack("<I", len(expect)) + stream
            row = []
            for program in (arm_bench, lzma_bench):
                if not os.path.exists(program):
                    row.append(None)
                    continue
                r = kh.run_qemu_user(program, feed, timeout=1200)
                words = r.stdout.decode().split()
                if r.returncode != 0 or len(words) != 4:
                    print("%-14s %s failed: %r" % (os.path.basename(path), os.path.basename(program), r.stdout))
                    status = 1
                    row.append(None)
                    continue
                ns, crc = int(words[1]), int(words[3])
                if crc != zlib.crc32(expect):
                    print("%-14s %s: WRONG output" % (os.path.basename(path), os.path.basename(program)))
                    status = 1
                row.append(ns)
            ours, ref = row
            cell = lambda ns: ("%12.2f %10.1f" % (ns / len(expect), len(expect) / ns * 1e3)) if ns else "%23s" % "-"
            ratio = "%8.2f" % (ref / ours) if ours and ref else "%8s" % "-"
            print("%-14s %s %s %s %s" % (os.path.basename(path), cell(ours), cell(ref), ratio, "ok"))
        print("(ratio: liblzma's time over ours; above 1 means ours is faster)")
    else:
        print("\n(no ARM build directory given: no ARM figures)")
    return status


if __name__ == "__main__":
    sys.exit(main())
