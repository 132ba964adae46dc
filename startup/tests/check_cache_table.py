#!/usr/bin/python3
"""Reads processor_cache_table out of the built image: every row's ID value,
mask and the routine each one-instruction slot branches to, against the table
the cache code must carry; then which routines a few main IDs select, where
row order decides.

usage: check_cache_table.py ARM_BUILD_DIR"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import arm_dir_from_argv, symbols  # noqa: E402

arm_dir = arm_dir_from_argv()
img = open(os.path.join(arm_dir, "kestu.img"), "rb").read()
sym = symbols(os.path.join(arm_dir, "kestu.elf"))
by_address = {a: n for n, (a, _) in sym.items() if n.startswith(("enable_caches_", "disable_caches_", "clean_caches_"))}
RETURN = 0xe1a0f00e  # mov pc, lr

V4 = ("enable_caches_v4", "disable_caches_v4", "clean_caches_v4")
V5TEJ = ("enable_caches_v4", "disable_caches_v4", "clean_caches_v5tej")
NONE = (None, None, None)
table = [
    (0x41000000, 0xff00f000, NONE),
    (0x41007000, 0xfff8fe00, NONE),
    (0x41807200, 0xffffff00, ("enable_caches_v4", "disable_caches_v4", None)),
    (0x41007400, 0xff00ff00, ("enable_caches_mpu_v3", "disable_caches_mpu_v3", "clean_caches_mpu_v3")),
    (0x41009400, 0xff00ff00, ("enable_caches_mpu_v4", "disable_caches_mpu_v4", "clean_caches_mpu_v4")),
    (0x41069260, 0xff0ffff0, V5TEJ),
    (0x00007000, 0x0000f000, NONE),
    (0x4401a100, 0xffffffe0, V4),
    (0x6901b110, 0xfffffff0, V4),
    (0x56056900, 0xffffff00, V4),
    (0x56158000, 0xfffff000, V5TEJ),
    (0x56050000, 0xff0f0000, V5TEJ),
    (0x66015261, 0xff01fff1, ("enable_caches_fa526", "disable_caches_v4", "clean_caches_fa526")),
    (0x00020000, 0x000f0000, V4),
    (0x00050000, 0x000f0000, V4),
    (0x00060000, 0x000f0000, V5TEJ),
    (0x0007b000, 0x000ff000, ("enable_caches_v6", "disable_caches_v4", "clean_caches_v6")),
    (0x000f0000, 0x000f0000, ("enable_caches_v7", "disable_caches_v7", "clean_caches_v7")),
    (0x00000000, 0x00000000, NONE),
]


def slot_target(at):
    word = struct.unpack_from("<I", img, at)[0]
    if word == RETURN:
        return None
    if word >> 24 != 0xea:
        return "not a branch: %08x" % word
    offset = (word & 0xffffff) << 2
    if offset & 0x2000000:
        offset -= 0x4000000
    return by_address.get(at + 8 + offset, "unknown %x" % (at + 8 + offset))


base, size = sym["processor_cache_table"]
failures = []
if size != 20 * len(table):
    failures.append("table is %d bytes, want %d" % (size, 20 * len(table)))
rows = []
for i in range(size // 20):
    at = base + 20 * i
    value, mask = struct.unpack_from("<II", img, at)
    rows.append((value, mask, tuple(slot_target(at + 8 + 4 * s) for s in range(3))))
for i, (got, want) in enumerate(zip(rows, table)):
    if got != want:
        failures.append("row %d: %s, want %s" % (i + 1, got, want))


def select(midr):
    for i, (value, mask, slots) in enumerate(rows):
        if (value ^ midr) & mask == 0:
            return i + 1
    return None


# (main ID, row it must select)
for midr, row in [
    (0x41069265, 6),   # ARM926EJ-S: row 6, not row 16
    (0x41129200, 14),  # ARM920T: architecture 2 (ARMv4T)
    (0x41049400, 5),   # part 0x94x: row 5 whatever the architecture field
    (0x410f9400, 5),
    (0x56056931, 10), (0x56158010, 11), (0x56050000, 12),
    (0x410f7000, 7),   # MIDR[15:12] = 7 with the CPUID architecture: no cache handling
    (0x41018100, 19),  # architecture 1, part 0x810: nothing specific
    (0x414fc0f0, 18),  # Cortex-A15
    (0x411fc153, 18),  # Cortex-R5
    (0x4107b362, 17),  # ARM1136
]:
    got = select(midr)
    if got != row:
        failures.append("MIDR %08x selects row %s, want %d" % (midr, got, row))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("processor_cache_table: %d rows as specified" % len(rows))
