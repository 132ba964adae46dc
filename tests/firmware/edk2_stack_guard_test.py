#!/usr/bin/python3
"""The EFI stub's libfdt calls run before the image has fixed up its
addresses, and libfdt, built with stack protection, reads __stack_chk_guard
through got_table. Under EDK2 this boots the image under gdb: at the entry
the guard's got_table word holds its link-time value; at the call of the
device-tree and exit step it holds the guard's run-time address; read
watchpoints then see libfdt read the guard at its run-time address and never
at its link-time one, up to the address fix-up, where the word holds its
link-time value again (the continuation put it back), so the fix-up adds the
load offset exactly once. A control run, in which gdb puts the link-time
value back at the call, must see the link-time read.

The firmware puts the image at the same place on every run with the same
options: a first plain boot finds it (the demo kernel reports it).

usage: edk2_stack_guard_test.py ARM_BUILD_DIR"""
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import uefi_boot  # noqa: E402
from uefi_boot import kh  # noqa: E402

arm_dir = sys.argv[1]
elf = os.path.join(arm_dir, "kestu.elf")
image = os.path.join(arm_dir, "kestu.img")
img = open(image, "rb").read()
sym = kh.symbols(elf)
guard = sym["__stack_chk_guard"][0]
got, got_end = sym["got_table"][0], sym["got_table_end"][0]
slots = [got + 4 * i for i in range((got_end - got) // 4)
         if struct.unpack_from("<I", img, got + 4 * i)[0] == guard]
if len(slots) != 1:
    print("expected one got_table word for __stack_chk_guard, found %d" % len(slots))
    sys.exit(1)
slot = slots[0]
step = [n for n in sym if n.startswith("_Z26build_device_tree_and_exit")]
sequence = [n for n in sym if n.startswith("_Z17run_boot_sequence")]
if len(step) != 1 or not sequence:
    print("no device-tree step or boot sequence in the image")
    sys.exit(1)
calls = []
for name in sequence:
    dis = subprocess.run(["arm-none-eabi-objdump", "-d", "--disassemble=" + name, elf],
                         check=True, capture_output=True, text=True).stdout
    calls += [int(a, 16) for a in re.findall(r"^\s*([0-9a-f]+):.*\bbl\s+[0-9a-f]+ <%s>" % re.escape(step[0]),
                                               dis, re.M)]
if len(calls) != 1:
    print("expected one call of the device-tree step, found %d" % len(calls))
    sys.exit(1)
call = calls[0]

# Where the firmware puts the image.
run = uefi_boot.UefiRun(cpu="cortex-a15", memory=1024)
plain = uefi_boot.boot(image, run)
found = re.search(r"^image=0x([0-9a-f]+),", plain.semihosting + plain.console, re.M)
if not found:
    print(plain.console[-3000:], plain.semihosting[-3000:])
    print("the plain boot did not report where the image lies")
    sys.exit(1)
base = int(found.group(1), 16)


def scenario(unpatch):
    return """
hbreak *0x{entry:x}
continue
printf "magic=%08x\\n", *(unsigned int *)0x{magic:x}
printf "slot_at_entry=%08x\\n", *(unsigned int *)0x{slot:x}
delete
hbreak *0x{call:x}
continue
printf "slot_at_call=%08x\\n", *(unsigned int *)0x{slot:x}
{unpatch}
delete
rwatch *(unsigned int *)0x{guard_link:x}
rwatch *(unsigned int *)0x{guard_run:x}
hbreak *0x{fixup:x}
python
import gdb
hits = []
def on_stop(event):
    if isinstance(event, gdb.BreakpointEvent):
        hits.append(event.breakpoints[0].location or event.breakpoints[0].expression)
gdb.events.stop.connect(on_stop)
reads = 0
for _ in range(20000):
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
    if pc == 0x{fixup:x}:
        print("runtime_reads=%d" % reads)
        break
    print("unexpected stop at pc=%08x (%s)" % (pc, what))
    break
end
printf "slot_at_fixup=%08x\\n", *(unsigned int *)0x{slot:x}
kill
""".format(entry=base + sym["uefi_application_entry"][0], magic=base + 0x24, slot=base + slot,
           call=base + call, guard_link=guard, guard_run=base + guard,
           fixup=base + sym["apply_load_offset"][0],
           unpatch="set *(unsigned int *)0x%x = 0x%x" % (base + slot, guard) if unpatch else ""
           ).strip().split("\n")


def boot(unpatch):
    with tempfile.TemporaryDirectory() as work:
        return kh.run_gdb("virt", "cortex-a15", "1024",
                          kh.edk2_flash_args(work) + ["-kernel", image, "-no-reboot"],
                          scenario(unpatch), timeout=150)[0]


out = boot(False)
control = boot(True)
failures = []
if "magic=016f2818" not in out:
    failures.append("the image is not at 0x%x" % base)
if "slot_at_entry=%08x" % guard not in out:
    failures.append("got_table word not at its link-time value at the entry")
if "slot_at_call=%08x" % (base + guard) not in out:
    failures.append("got_table word not at the guard's run-time address at the device-tree step")
if "link-time guard read" in out:
    failures.append("something read the guard through an unrebased address")
reads = re.search(r"runtime_reads=(\d+)", out)
if not reads or int(reads.group(1)) < 2:
    failures.append("libfdt did not read the guard at its run-time address")
if "slot_at_fixup=%08x" % guard not in out:
    failures.append("got_table word not back at its link-time value at the fix-up")
if "link-time guard read" not in control:
    failures.append("control: an unrebased got_table word went unnoticed")
if failures:
    print(out)
    print(control)
    print("\n".join(failures))
    sys.exit(1)
print("image at 0x%x: the stack guard was read %s times at its run-time address during the "
      "device-tree step, never at its link-time address (which the control run does read); "
      "got_table word back at its link-time value at the fix-up" % (base, reads.group(1)))
