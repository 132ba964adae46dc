#!/usr/bin/python3
"""Embeds the demo kernel's CRC: usage finish.py RAW_IN RAW_OUT.

The word at 0x0c of the raw kernel becomes the CRC-32 (zlib's) of every byte
from 0x10 to the end, which the kernel checks once it runs."""
import struct
import sys
import zlib

CRC_OFFSET = 0x0c
CRC_START = 0x10

data = bytearray(open(sys.argv[1], 'rb').read())
size, = struct.unpack_from('<I', data, 0x08)
if size != len(data):
    sys.exit('finish.py: header says %d bytes, file has %d' % (size, len(data)))
struct.pack_into('<I', data, CRC_OFFSET, zlib.crc32(data[CRC_START:]) & 0xffffffff)
open(sys.argv[2], 'wb').write(data)
