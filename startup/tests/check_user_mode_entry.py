#!/usr/bin/python3
"""A start in user mode asks a debug monitor for supervisor mode: semihosting
operation 0x17 (EnterSVC) through SVC 0x123456, before the mode switch. QEMU's
semihosting serves user mode when told to, but not this operation: it stops
and dumps the registers, which shows the request as made (r0 = 0x17, user
mode, at the SVC in boot_entry).

usage: check_user_mode_entry.py ARM_BUILD_DIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import arm_dir_from_argv, find_in_disassembly, run_gdb  # noqa: E402

arm_dir = arm_dir_from_argv()
img = os.path.join(arm_dir, "kestu.img")
elf = os.path.join(arm_dir, "kestu.elf")
LOAD = 0x44000000
svc = find_in_disassembly(elf, "boot_entry", r"^\s*([0-9a-f]+):\s+[0-9a-f]+\s+svc\s+0x00123456",
                          "semihosting request")
svc_at = LOAD + int(svc.group(1), 16)

_, out = run_gdb("virt", "cortex-a15", "512",
                 ["-semihosting-config", "enable=on,userspace=on",
                  "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (img, LOAD),
                  "-device", "loader,addr=0x%x,cpu-num=0" % LOAD],
                 ["set $cpsr = 0x1d0", "detach"], timeout=30)  # user mode, IRQ and FIQ masked
failures = []
if "Unsupported SemiHosting SWI 0x17" not in out:
    failures.append("no EnterSVC request reached the debug monitor")
if not re.search(r"R00=00000017", out):
    failures.append("r0 is not 0x17 at the request")
if not re.search(r"R15=%08x" % svc_at, out, re.I):
    failures.append("the request is not the SVC of boot_entry (0x%08x)" % svc_at)
if "usr32" not in out:
    failures.append("the request was not made in user mode")
if failures:
    print(out)
    print("\n".join(failures))
    sys.exit(1)
print("user mode: EnterSVC requested at 0x%08x with r0 = 0x17" % svc_at)
