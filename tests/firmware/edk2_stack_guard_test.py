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
guard, slot = kh.stack_guard_slot(img, sym)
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
    return kh.stack_guard_watch(entry=base + sym["uefi_application_entry"][0], call=base + call,
                                stop=base + sym["apply_load_offset"][0], magic=base + 0x24,
                                slot=base + slot, guard_link=guard, guard_run=base + guard,
                                unpatch=unpatch)


def boot(unpatch):
    with tempfile.TemporaryDirectory() as work:
        return kh.run_gdb("virt", "cortex-a15", "1024",
                          kh.edk2_flash_args(work) + ["-kernel", image, "-no-reboot"],
                          scenario(unpatch), timeout=150)[0]


out = boot(False)
control = boot(True)
failures, reads = kh.stack_guard_verdict(out, control, guard, base + guard,
                                         "at the device-tree step", "at the fix-up")
if failures:
    print(out)
    print(control)
    print("\n".join(failures))
    sys.exit(1)
print("image at 0x%x: the stack guard was read %s times at its run-time address during the "
      "device-tree step, never at its link-time address (which the control run does read); "
      "got_table word back at its link-time value at the fix-up" % (base, reads))
