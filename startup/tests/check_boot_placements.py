#!/usr/bin/python3
"""Boots the image under QEMU from the placements that take the start-up
code's different roads, and checks what the demo kernel reports: entered at
RAM start + 0x8000 with the boot registers, in the expected mode, MMU and data
cache off, and, after a start in HYP mode, with the HYP vector base at the
kernel-entry vectors of the image or of its copy.

Placements (versatilepb: RAM at 0; virt: RAM at 0x40000000):
  at the RAM start      page table would hit the code: caches deferred, copied
  RAM start + 0x8000    caches at once, copied
  16 MiB up             no copy (the kernel ends below the code)
and an MPU core (cortex-r5), HYP starts with and without a copy, and QEMU's
own loader (-kernel, with a device tree in r2).

usage: check_boot_placements.py ARM_BUILD_DIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import Placement, Reporter, arm_dir_from_argv, loader_args, report_lines, run_qemu, symbols  # noqa: E402

arm_dir = arm_dir_from_argv()
img = os.path.join(arm_dir, "kestu.img")
sym = symbols(os.path.join(arm_dir, "kestu.elf"))
kernel_size = os.path.getsize(os.path.join(arm_dir, "demo_kernel", "demo_kernel.bin"))
placement = Placement(sym, kernel_size)
vectors = placement.vectors


def loaded_at(addr):
    # the CPU resets to 0 anyway; QEMU's loader takes no PC of 0
    return loader_args(img, addr, start=addr != 0)


def copy_vectors(kernel_dest):
    """Where the copy's kernel_entry_hyp_vectors lie."""
    return placement.copy_destination(kernel_dest) + vectors - placement.copy_source


# (name, machine, cpu, qemu arguments, expected facts)
cases = [
    ("RAM start, a9", "versatilepb", "cortex-a9", loaded_at(0), {"load_address": 0x8000, "mode": "svc"}),
    ("RAM start + 0x8000, a9", "versatilepb", "cortex-a9", loaded_at(0x8000), {"load_address": 0x8000}),
    ("16 MiB up, a9", "versatilepb", "cortex-a9", loaded_at(0x1000000), {"load_address": 0x8000}),
    ("RAM start, r5 (MPU)", "versatilepb", "cortex-r5", loaded_at(0), {"load_address": 0x8000}),
    ("RAM start + 0x8000, a8", "versatilepb", "cortex-a8", loaded_at(0x8000), {"load_address": 0x8000}),
    ("-kernel, a7", "virt", "cortex-a7", ["-kernel", img],
     {"load_address": 0x40008000, "r1": 0xffffffff, "r2": 0x48000000, "boot_data": "fdt"}),
    ("-kernel, HYP, copied", "virt,virtualization=on", "cortex-a15", ["-kernel", img],
     {"load_address": 0x40008000, "mode": "hyp", "hvbar": copy_vectors(0x40008000)}),
    ("64 MiB up, HYP, not copied", "virt,virtualization=on", "cortex-a7", loaded_at(0x44000000),
     {"load_address": 0x40008000, "mode": "hyp", "hvbar": 0x44000000 + vectors}),
]

report = Reporter("boot placements")
for name, machine, cpu, args, want in cases:
    r = run_qemu(machine, cpu, 512 if machine.startswith("virt") else 256, args, timeout=60)
    status, out = r.status, r.stdout + r.stderr
    facts = report_lines(out)
    want = dict(want)
    want.setdefault("mode", "svc")
    want.setdefault("result", "pass")
    want.setdefault("r0", 0)
    want.setdefault("mmu", "0")
    want.setdefault("dcache", "0")
    bad = []
    for k, v in want.items():
        got = facts.get(k)
        if isinstance(v, int):
            try:
                ok = got is not None and int(got, 16) == v
            except ValueError:
                ok = False
            if not ok:
                bad.append("%s=%s (want 0x%08x)" % (k, got, v))
        elif got != v:
            bad.append("%s=%s (want %s)" % (k, got, v))
    if want.get("mode") == "svc" and (facts.get("irq_masked"), facts.get("fiq_masked")) != ("1", "1"):
        bad.append("interrupts not masked")
    if status != 0:
        bad.append("QEMU exit status %d" % status)
    print("%-28s %s" % (name, "ok" if not bad else "FAILED: " + ", ".join(bad)))
    report.check(name, not bad, ", ".join(bad))
report.finish()
