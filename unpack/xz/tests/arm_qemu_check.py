#!/usr/bin/python3
"""The decoder as the image compiles it, run on ARM instructions: the ARM
build's xz_arm_bench (a static program of raw system calls, no C library)
decodes streams made now by the xz command under qemu-arm; the CRC-32 of its
output must be that of what Python's lzma module (liblzma) gives, and a
corrupt stream must end in the decoder's message.

  arm_qemu_check.py ARM_BUILD_DIR WORKDIR
"""
import lzma
import os
import struct
import subprocess
import sys
import zlib

import corpus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "harness"))
import kestu_harness as kh  # noqa: E402


def run(binary, stream, decoded_size):
    return kh.run_qemu_user(binary, struct.pack("<I", decoded_size) + stream)


def main():
    arm_dir, work = kh.arm_build_dir(sys.argv[1]), sys.argv[2]
    binary = kh.need_file(os.path.join(arm_dir, "bench", "xz_arm_bench"))
    os.makedirs(work, exist_ok=True)
    cases = [
        ("armcode_arm_p6", corpus.arm(3 << 20), ["--arm", "--lzma2=preset=6"]),
        ("armcode_blocks", corpus.arm(2 << 20), ["--arm", "--lzma2=preset=1", "--block-size=300000"]),
        ("mixed_p9e_none", corpus.mixed(2 << 20), ["-9e", "--check=none"]),
        ("mixed_lc0_lp4_pb4", corpus.mixed(1 << 20), ["--lzma2=preset=6,lc=0,lp=4,pb=4"]),
        ("empty", b"", ["-6"]),
    ]
    failures = 0
    for name, data, opts in cases:
        raw = os.path.join(work, name + ".bin")
        with open(raw, "wb") as fh:
            fh.write(data)
        stream = subprocess.run(["xz", "-c", "-k", "-T1", "--check=crc32"] + opts + [raw],
                                stdout=subprocess.PIPE, check=True).stdout
        os.unlink(raw)
        expect = lzma.decompress(stream)
        r = run(binary, stream, len(expect))
        words = r.stdout.decode().split()
        ok = r.returncode == 0 and len(words) == 4 and int(words[3]) == zlib.crc32(expect)
        print(("ok   " if ok else "FAIL ") + name, r.stdout.decode().strip())
        failures += not ok
        if name == "armcode_arm_p6":
            broken = bytearray(stream)
            broken[len(broken) // 2] ^= 0x10
            r = run(binary, bytes(broken), len(expect))
            msg = r.stdout.decode().strip()
            ok = r.returncode == 1 and msg == "decoder: XZ-compressed data is corrupt"
            print(("ok   " if ok else "FAIL ") + "corrupt stream:", msg)
            failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
