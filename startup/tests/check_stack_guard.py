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
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import arm_dir_from_argv, find_in_disassembly, run_gdb, symbols  # noqa: E402

arm_dir = arm_dir_from_argv()
elf = os.path.join(arm_dir, "kestu.elf")
img = open(os.path.join(arm_dir, "kestu.img"), "rb").read()
sym = symbols(elf)
LOAD = 0x40010000
guard = sym["__stack_chk_guard"][0]
got, got_end = sym["got_table"][0], sym["got_table_end"][0]
slots = [got + 4 * i for i in range((got_end - got) // 4)
         if struct.unpack_from("<I", img, got + 4 * i)[0] == guard]
if len(slots) != 1:
    print("expected one got_table word for __stack_chk_guard, found %d" % len(slots))
    sys.exit(1)
slot = slots[0]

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
    return """
hbreak *0x{entry:x}
continue
printf "magic=%08x\\n", *(unsigned int *)0x{magic:x}
printf "slot_before=%08x\\n", *(unsigned int *)0x{slot:x}
delete
hbreak *0x{call:x}
continue
printf "slot_at_call=%08x\\n", *(unsigned int *)0x{slot:x}
{unpatch}
delete
rwatch *(unsigned int *)0x{guard_link:x}
rwatch *(unsigned int *)0x{guard_run:x}
hbreak *0x{restored:x}
python
import gdb
hits = []
def on_stop(event):
    if isinstance(event, gdb.BreakpointEvent):
        hits.append(event.breakpoints[0].location or event.breakpoints[0].expression)
gdb.events.stop.connect(on_stop)
reads = 0
for _ in range(10000):
    hits.clear()
    gdb.execute("continue", to_string=True)
    pc = int(gdb.parse_and_eval("$pc")) & 0xffffffff
    what = hits[0] if hits else ""
    if "0x{guard_link:x}" in what:
        print("link-time guard read at pc=%08x" % pc)
        break
    if "0x{guard_run:x}" in what:
        reads += 1
        continue
    if pc == 0x{restored:x}:
        print("runtime_reads=%d" % reads)
        break
    print("unexpected stop at pc=%08x (%s)" % (pc, what))
    break
end
printf "slot_after=%08x\\n", *(unsigned int *)0x{slot:x}
kill
""".format(entry=LOAD + sym["boot_entry"][0], call=LOAD + call, magic=LOAD + 0x24, slot=LOAD + slot,
           guard_link=guard, guard_run=LOAD + guard, restored=LOAD + restored,
           unpatch="set *(unsigned int *)0x%x = 0x%x" % (LOAD + slot, guard) if unpatch else "").strip().split("\n")


def boot(unpatch):
    return run_gdb("virt", "cortex-a15", "512", ["-kernel", os.path.join(arm_dir, "kestu.img")],
                   scenario(unpatch), timeout=120)[0]


out = boot(False)
# The control: the same boot with the word left at its link-time value reads
# the guard through the unrebased address, so the watchpoints do see it.
control = boot(True)

failures = []
if "magic=016f2818" not in out:
    failures.append("the image is not at 0x%x" % LOAD)
if "slot_before=%08x" % guard not in out:
    failures.append("got_table word not at its link-time value before the check")
if "link-time guard read" in out:
    failures.append("something read the guard through an unrebased address")
reads = re.search(r"runtime_reads=(\d+)", out)
if not reads or int(reads.group(1)) < 2:
    failures.append("libfdt did not read the guard at its run-time address")
if "slot_at_call=%08x" % (LOAD + guard) not in out:
    failures.append("got_table word not at the guard's run-time address during the check")
if "slot_after=%08x" % guard not in out:
    failures.append("got_table word not restored to its link-time value")
if "link-time guard read" not in control:
    failures.append("control: an unrebased got_table word went unnoticed")
if failures:
    print(out)
    print(control)
    print("\n".join(failures))
    sys.exit(1)
print("stack guard read %s times at its run-time address during the RAM-start check; "
      "never at its link-time address (which the control run does read); got_table word restored"
      % reads.group(1))
