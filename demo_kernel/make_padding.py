#!/usr/bin/python3
"""Bulk for the demo kernel: real ARM machine code, enough of it to give the
kernel the size of a real one.

usage: make_padding.py OUTPUT SIZE INPUT...

The inputs are ELF files or ar archives of ELF objects; the executable
sections of every ARM ELF in them are taken in order. The toolchain's libraries
hold far less code than a kernel, so the rest of SIZE is filled with variants
of that code: each further pass over it changes the operand bits of most
instructions (registers, immediates, offsets) with a fixed pseudo-random
sequence, keeping condition codes and opcodes, so that the result still reads
and compresses like compiled code instead of repeating itself (a plain repeat
would let the compressor and the decoder skip nearly all their work).
The output is the same for the same inputs.
"""
import struct
import sys

SHT_PROGBITS = 1
SHF_EXECINSTR = 0x4
EM_ARM = 40


def elf_code(data):
    """The bytes of every executable PROGBITS section of a 32-bit LE ARM ELF."""
    if data[:4] != b'\x7fELF' or data[4] != 1 or data[5] != 1:
        return b''
    machine, = struct.unpack_from('<H', data, 18)
    if machine != EM_ARM:
        return b''
    shoff, = struct.unpack_from('<I', data, 32)
    shentsize, shnum = struct.unpack_from('<HH', data, 46)
    out = bytearray()
    for i in range(shnum):
        _, sh_type, flags, _, offset, size = struct.unpack_from('<IIIIII', data, shoff + i * shentsize)
        if sh_type == SHT_PROGBITS and flags & SHF_EXECINSTR and size:
            out += data[offset:offset + size]
            out += bytes(-len(out) % 4)
    return bytes(out)


def archive_members(data):
    pos = 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        name = header[:16].rstrip()
        size = int(header[48:58].decode().strip())
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if name in (b'/', b'//', b'/SYM64/'):
            continue
        yield body


def code_of(path):
    data = open(path, 'rb').read()
    if data.startswith(b'!<arch>\n'):
        return b''.join(elf_code(m) for m in archive_members(data))
    return elf_code(data)


def variant(code, seed):
    """Code with the operand bits of most words changed (xorshift32 stream)."""
    words = list(struct.unpack('<%dI' % (len(code) // 4), code))
    x = seed
    for i, w in enumerate(words):
        x ^= (x << 13) & 0xffffffff
        x ^= x >> 17
        x ^= (x << 5) & 0xffffffff
        if x & 3 == 0:
            continue  # a quarter of the words stay as they were
        if (w >> 24) & 0x0e == 0x0a:
            mask = 0x000fff  # branch: keep it near, change the target
        else:
            mask = 0x00f0ff  # Rd (or Rt) and the low operand bits
        words[i] = w ^ (x >> 8 & mask)
    return struct.pack('<%dI' % len(words), *words)


def main():
    out, size, inputs = sys.argv[1], int(sys.argv[2], 0), sys.argv[3:]
    code = b''.join(code_of(p) for p in inputs)
    if len(code) < 4096:
        sys.exit('make_padding: no ARM code found in the inputs')
    result = bytearray(code[:size])
    seed = 0x2545f491
    while len(result) < size:
        seed = (seed * 1103515245 + 12345) & 0xffffffff or 1
        result += variant(code, seed)[:size - len(result)]
    with open(out, 'wb') as f:
        f.write(result)


if __name__ == '__main__':
    main()
