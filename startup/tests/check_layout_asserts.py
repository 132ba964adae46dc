#!/usr/bin/python3
"""A wrong layout fails the link, not the boot: the image's link (the ARM
build's response file and image.ld) is repeated with one extra object that
breaks a layout rule, and must fail with that rule's message; the same link
without it must succeed.

usage: check_layout_asserts.py ARM_BUILD_DIR"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import arm_dir_from_argv  # noqa: E402

arm_dir = arm_dir_from_argv()
rsp = os.path.join(arm_dir, "startup", "image_link.rsp")

PAYLOAD = """
	.section .kestu.payload, "a", %progbits
	.globl kernel_payload, payload_size_word, payload_end
kernel_payload:
	.byte 0xfd, 0x37, 0x7a, 0x58, 0x5a, 0
payload_size_word:
	.byte 0, 0x10, 0, 0
payload_end:
"""

# (rule broken, extra assembly, message the link must give; None: links)
cases = [
    ("nothing", None, None),
    ("clean routines pushed up by 0x200 bytes",
     '.section .text.kestu.3_cache_ops, "ax", %progbits\n.space 0x200\n',
     "the clean routines end too far above apply_load_offset"),
    ("code behind continue_boot_from_uefi in the cleaned stretch",
     '.section .text.kestu.4_kernel_entry, "ax", %progbits\n.word 0\n',
     "kernel entry code out of order"),
    ("a table of absolute addresses in the data",
     '.section .data.rel.ro, "awR", %progbits\n.word boot_entry\n',
     "initialised data holds absolute addresses"),
]

failures = []
with tempfile.TemporaryDirectory() as tmp:
    payload = os.path.join(tmp, "payload.o")
    open(payload + ".S", "w").write(PAYLOAD)
    subprocess.run(["arm-none-eabi-gcc", "-c", "-o", payload, payload + ".S"], check=True)
    for label, extra, message in cases:
        objects = [payload]
        if extra:
            obj = os.path.join(tmp, "extra.o")
            open(obj + ".S", "w").write(extra)
            subprocess.run(["arm-none-eabi-gcc", "-c", "-o", obj, obj + ".S"], check=True)
            objects.append(obj)
        p = subprocess.run(["arm-none-eabi-gcc", "@" + rsp] + objects + ["-o", os.path.join(tmp, "image.elf")],
                           capture_output=True, text=True)
        if message is None:
            ok = p.returncode == 0
        else:
            ok = p.returncode != 0 and message in p.stderr
        print("%-60s %s" % (label, "ok" if ok else "FAILED"))
        if not ok:
            print(p.stderr[-2000:])
            failures.append(label)
sys.exit(1 if failures else 0)
