#!/usr/bin/python3
"""continue_boot_from_uefi, entered as the EFI stub will enter it: the image
loaded by QEMU's loader 64 MiB above the RAM start, gdb sets r0 = the kernel
destination (a 2 MiB boundary + 0x8000), r1 = the device tree QEMU placed at
the RAM start, r2 = its size, and the program counter, then lets it run. The
demo kernel must report the machine number 0xffffffff, the tree in r2, its
entry at the destination, and the mode: supervisor mode with the MMU off, or,
from HYP mode with HYP's MMU off, HYP mode with the HYP vector base at the
image's kernel-entry vectors.

usage: check_uefi_continuation.py ARM_BUILD_DIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import arm_dir_from_argv, report_lines, run_gdb, symbols  # noqa: E402

arm_dir = arm_dir_from_argv()
img = os.path.join(arm_dir, "kestu.img")
sym = symbols(os.path.join(arm_dir, "kestu.elf"))
LOAD = 0x44000000
DEST = 0x40208000
TREE = 0x40000000

cases = [
    ("supervisor mode, MMU off", "virt", {"mode": "svc"}),
    ("HYP mode, HYP MMU off", "virt,virtualization=on", {"mode": "hyp",
                                                         "hvbar": LOAD + sym["kernel_entry_hyp_vectors"][0]}),
]
failures = []
for name, machine, want in cases:
    script = [
        "set $r0 = 0x%x" % DEST,
        "set $r1 = 0x%x" % TREE,
        # the tree's total size, a big-endian word at offset 4
        "set $r2 = ((*(unsigned char *)0x%x) << 24) | ((*(unsigned char *)0x%x) << 16) | "
        "((*(unsigned char *)0x%x) << 8) | (*(unsigned char *)0x%x)" % (TREE + 4, TREE + 5, TREE + 6, TREE + 7),
        "set $pc = 0x%x" % (LOAD + sym["continue_boot_from_uefi"][0]),
        "printf \"tree=%%08x size=%%08x\\n\", *(unsigned int *)0x%x, $r2" % TREE,
        "detach",
    ]
    gdb_out, qemu_out = run_gdb(machine, "cortex-a15", "512",
                                ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (img, LOAD),
                                 "-device", "loader,addr=0x%x,cpu-num=0" % LOAD], script, timeout=60)
    facts = report_lines(qemu_out)
    want = dict(want, r0="0x00000000", r1="0xffffffff", r2="0x%08x" % TREE, load_address="0x%08x" % DEST,
                boot_data="fdt", mmu="0", dcache="0", result="pass")
    bad = []
    for k, v in want.items():
        if isinstance(v, int):
            v = "0x%08x" % v
        if facts.get(k) != v:
            bad.append("%s=%s (want %s)" % (k, facts.get(k), v))
    if "tree=edfe0dd0" not in gdb_out:
        bad.append("no device tree at 0x%x" % TREE)
    print("%-28s %s" % (name, "ok" if not bad else "FAILED: " + ", ".join(bad)))
    if bad:
        print(gdb_out)
        failures.append(name)
sys.exit(1 if failures else 0)
