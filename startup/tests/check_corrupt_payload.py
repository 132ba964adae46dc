#!/usr/bin/python3
"""An image whose payload is corrupted never enters the kernel: it halts in
halt_with_message. Each case damages a copy of kestu.img, boots it under QEMU
(virt, loaded 64 MiB above the RAM start so that it runs where the ELF's
symbols say, moved by that offset), and reads the program counter through the
QEMU monitor until it spins inside halt_with_message. The demo kernel, were
it entered, would print its report and exit.

usage: check_corrupt_payload.py ARM_BUILD_DIR"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import Qemu, Reporter, arm_dir_from_argv, loader_args, symbols  # noqa: E402

arm_dir = arm_dir_from_argv()
img = open(os.path.join(arm_dir, "kestu.img"), "rb").read()
sym = symbols(os.path.join(arm_dir, "kestu.elf"))
LOAD = 0x44000000
payload = sym["kernel_payload"][0]
payload_len = sym["payload_size_word"][0] - payload
halt_start, halt_size = sym["halt_with_message"]

# (what is damaged, offset into the payload)
cases = [
    ("stream header flags", 6),
    ("compressed data", payload_len // 2),
    ("block check (CRC-32)", None),  # found below: the 4 bytes before the index
]


def block_check_offset():
    # Stream footer: 12 bytes; backward size gives the index length.
    end = payload + payload_len
    backward = int.from_bytes(img[end - 8:end - 4], "little")
    index_len = (backward + 1) * 4
    return payload_len - 12 - index_len - 4


def halts(damaged, label):
    """Boots the damaged image; whether it spins in halt_with_message without
    entering the kernel."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "corrupt.img")
        open(path, "wb").write(damaged)
        with Qemu("virt", "cortex-a15", 512, loader_args(path, LOAD, start=True)) as q:
            in_halt = 0
            deadline = time.time() + 60
            pc = None
            while time.time() < deadline and q.running():
                regs = q.registers()
                if "R15" in regs:
                    pc = regs["R15"] - LOAD
                    in_halt = in_halt + 1 if halt_start <= pc < halt_start + halt_size else 0
                    if in_halt >= 3:
                        break
                time.sleep(0.3)
            out = q.output()
        if "demo=begin" in out:
            return "the kernel was entered"
        if in_halt < 3:
            return "not spinning in halt_with_message (last pc %s)" % (hex(pc) if pc is not None else None)
        print("%s: halted in halt_with_message at 0x%x" % (label, pc))
        return None


report = Reporter("corrupt payload halts")
for label, offset in cases:
    if offset is None:
        offset = block_check_offset()
    damaged = bytearray(img)
    damaged[payload + offset] ^= 0x5a
    problem = halts(bytes(damaged), label)
    report.check(label, problem is None, problem or "")
report.finish()
