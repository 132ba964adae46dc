#!/usr/bin/python3
"""Test and benchmark inputs built from what the machine carries.

  corpus.py arm SIZE OUT     real ARM code: the cross toolchain's libraries,
                             U-Boot for QEMU's ARM board, the armel libfdt
  corpus.py mixed SIZE OUT   text (Python's library sources) interleaved with
                             binary data (host shared libraries)

SIZE in bytes (suffix K or M allowed). When the sources run short they are
repeated with variation (every repeat has its bytes offset by the round), so
the result never becomes one long exact repeat.
"""
import glob
import os
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(ROOT, "..", "..", ".."))


def arm_sources():
    files = ["/usr/lib/u-boot/qemu_arm/u-boot.bin"]
    files += sorted(glob.glob(os.path.join(TOP, ".deps/armel-libfdt/usr/lib/arm-linux-gnueabi/libfdt.a")))
    gcc = sorted(glob.glob("/usr/lib/gcc/arm-none-eabi/*/"))
    for g in gcc:
        # ARM-state builds first, then the Thumb ones.
        files.append(os.path.join(g, "libgcc.a"))
        files += sorted(glob.glob(os.path.join(g, "arm/*/*/libgcc.a")))
        files += sorted(glob.glob(os.path.join(g, "thumb/*/*/libgcc.a")))
    return [f for f in files if os.path.isfile(f)]


def mixed_sources():
    text = sorted(glob.glob("/usr/lib/python3.11/*.py")) + sorted(glob.glob("/usr/lib/python3.11/*/*.py"))
    data = sorted(f for f in glob.glob("/usr/lib/x86_64-linux-gnu/*.so*") if os.path.isfile(f) and not os.path.islink(f))
    return text, data


def read_all(files, size):
    out = bytearray()
    for f in files:
        with open(f, "rb") as fh:
            out += fh.read(size - len(out))
        if len(out) >= size:
            break
    return bytes(out)


def varied(base, size):
    out = bytearray(base[:size])
    rounds = 1
    while len(out) < size:
        piece = bytes((b + rounds) & 0xFF for b in base[: size - len(out)]) if rounds % 2 else base[: size - len(out)][::-1]
        out += piece
        rounds += 1
    return bytes(out)


def arm(size):
    return varied(read_all(arm_sources(), size), size)


def mixed(size):
    text_files, data_files = mixed_sources()
    text = read_all(text_files, size)
    data = read_all(data_files, size)
    out = bytearray()
    piece = 64 * 1024
    i = 0
    while len(out) < size and (i < len(text) or i < len(data)):
        out += text[i : i + piece]
        out += data[i : i + piece // 2]
        i += piece
    return varied(bytes(out), size)


def parse_size(s):
    mult = {"K": 1024, "M": 1024 * 1024}.get(s[-1:].upper(), 1)
    return int(s[:-1] if mult != 1 else s) * mult


if __name__ == "__main__":
    kind, size, path = sys.argv[1], parse_size(sys.argv[2]), sys.argv[3]
    data = {"arm": arm, "mixed": mixed}[kind](size)
    with open(path, "wb") as fh:
        fh.write(data)
