#!/usr/bin/python3
"""The RAM-start check runs before the address fix-up, and libfdt, built with
stack protection, reads __stack_chk_guard through got_table during it. This
boots the image (QEMU virt, -kernel: loaded at RAM + 0x10000, with a device
tree, so the check walks the tree through libfdt) under gdb with two read
watchpoints: on the guard's run-time address, which libfdt must read, and on
its link-time address, the word an unrebased got_table entry would point at,
which nothing may read. At the return from the check, the guard's got_table
word must hold its link-time value again, ready for the fix-up.

usage: check_stack_guard.py ARM_BUILD_DIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import (arm_dir_from_argv, find_in_disassembly, run_gdb, stack_guard_slot,  # noqa: E402
                           stack_guard_verdict, stack_guard_watch, symbols)

arm_dir = arm_dir_from_argv()
elf = os.path.join(arm_dir, "kestu.elf")
img = open(os.path.join(arm_dir, "kestu.img"), "rb").read()
sym = symbols(elf)
LOAD = 0x40010000
guard, slot = stack_guard_slot(img, sym)

# The instruction after the call of the check, in boot_entry.
m = find_in_disassembly(elf, "boot_entry",
                        r"^\s*([0-9a-f]+):.*\bbl\s+[0-9a-f]+ <find_ram_start_in_device_tree>\s*$\n\s*([0-9a-f]+):",
                        "call of find_ram_start_in_device_tree")
call, after = int(m.group(1), 16), int(m.group(2), 16)
# The first instruction that no longer needs the patched word: two further on
# (cmp, strne) the link-time value is back.
restored = after + 8

def scenario(unpatch):
    """gdb's commands; with unpatch, gdb puts the link-time value back into the
    got_table word at the call, as if the start-up code did not set it."""
    return stack_guard_watch(entry=LOAD + sym["boot_entry"][0], call=LOAD + call,
                             stop=LOAD + restored, magic=LOAD + 0x24, slot=LOAD + slot,
                             guard_link=guard, guard_run=LOAD + guard, unpatch=unpatch, limit=10000)


def boot(unpatch):
    return run_gdb("virt", "cortex-a15", "512", ["-kernel", os.path.join(arm_dir, "kestu.img")],
                   scenario(unpatch), timeout=120)[0]


out = boot(False)
# The control: the same boot with the word left at its link-time value reads
# the guard through the unrebased address, so the watchpoints do see it.
control = boot(True)

failures, reads = stack_guard_verdict(out, control, guard, LOAD + guard, "during the check",
                                      "after the check")
if failures:
    print(out)
    print(control)
    print("\n".join(failures))
    sys.exit(1)
print("stack guard read %s times at its run-time address during the RAM-start check; "
      "never at its link-time address (which the control run does read); got_table word restored"
      % reads)
