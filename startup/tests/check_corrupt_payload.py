#!/usr/bin/python3
"""An image whose payload is corrupted never enters the kernel: it halts in
halt_with_message. Each case damages a copy of kestu.img, boots it under QEMU
(virt, loaded 64 MiB above the RAM start so that it runs where the ELF's
symbols say, moved by that offset), and reads the program counter through the
QEMU monitor until it spins inside halt_with_message. The demo kernel, were
it entered, would print its report and exit.

usage: check_corrupt_payload.py ARM_BUILD_DIR"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

from image_helpers import arm_dir_from_argv, qemu_command, symbols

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


def monitor(sock, command):
    sock.sendall((command + "\n").encode())
    data = b""
    deadline = time.time() + 5
    while time.time() < deadline and b"R15=" not in data:
        try:
            data += sock.recv(65536)
        except socket.timeout:
            break
    # the rest of the register dump
    time.sleep(0.1)
    try:
        data += sock.recv(65536)
    except socket.timeout:
        pass
    return data.decode(errors="replace")


def halts(damaged, label):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "corrupt.img")
        open(path, "wb").write(damaged)
        mon = os.path.join(tmp, "mon.sock")
        q = subprocess.Popen(qemu_command("virt", "cortex-a15", "512",
                                          ["-monitor", "unix:%s,server=on,wait=off" % mon,
                                           "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (path, LOAD),
                                           "-device", "loader,addr=0x%x,cpu-num=0" % LOAD]),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            for _ in range(50):
                if os.path.exists(mon):
                    break
                time.sleep(0.1)
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(1)
            s.connect(mon)
            in_halt = 0
            deadline = time.time() + 60
            pc = None
            while time.time() < deadline and q.poll() is None:
                m = re.findall(r"R15=([0-9a-f]{8})", monitor(s, "info registers"))
                if m:
                    pc = int(m[-1], 16) - LOAD
                    in_halt = in_halt + 1 if halt_start <= pc < halt_start + halt_size else 0
                    if in_halt >= 3:
                        break
                time.sleep(0.3)
            s.close()
        finally:
            q.kill()
            out = q.communicate()[0].decode(errors="replace")
        if "demo=begin" in out:
            print("%s: the kernel was entered" % label)
            return False
        if in_halt < 3:
            print("%s: not spinning in halt_with_message (last pc %s)" % (label, hex(pc) if pc is not None else None))
            return False
        print("%s: halted in halt_with_message at 0x%x" % (label, pc))
        return True


ok = True
for label, offset in cases:
    if offset is None:
        offset = block_check_offset()
    damaged = bytearray(img)
    damaged[payload + offset] ^= 0x5a
    ok &= halts(bytes(damaged), label)
sys.exit(0 if ok else 1)
