#!/usr/bin/python3
"""The image under EDK2: the firmware starts it as an EFI application, the
EFI stub leaves boot services and the start-up code unpacks and enters the
demo kernel, which reports what it was handed (see demo_kernel/uefi_report.cpp).

usage: edk2_boot_test.py --arm-build DIR --list
       edk2_boot_test.py --arm-build DIR CASE

Every case checks: the kernel's exit status 0 (its own checks passed),
"Booting Kestu Kernel..." on the console, r0 = 0, r1 = 0xffffffff and r2 the
device tree, "/chosen" with the command line and the memory-map properties,
the memory map's record the same as the table's, the runtime regions with
virtual addresses (or, with "efi=novamap", none), the memory-reservation head
all zero, the processor mode record, the kernel at a 2 MiB boundary + 0x8000
inside its reserved region, and nothing handed over inside the image's
memory up to its heap's end. With a ramdisk: its location, size and CRC
(from a disk: of the "initrd=" files one after the other). With a TPM: the
tagged PCR 9 events of the load options (in the stub's copy of the log) and
of the ramdisk (measured after the copy: in the firmware's final-events
table) with the SHA-256 of the measured bytes. With an RNG device: the
entropy seed's table, not all zero; without: no seed table and no stub
line about the seed."""
import argparse
import hashlib
import os
import random
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_boot  # noqa: E402

kh = uefi_boot.kh

RAMDISK = random.Random(9).randbytes(300 * 1024 + 17)
APPEND = 'console=ttyAMA0 root=/dev/ram0 "kestu demo=quoted words"'

# Two "initrd=" files on the disk, one named with backslashes, one with
# slashes in a deeper folder, and a "dtb=" tree: the machine's own with a
# model of ours.
INITRD_A = random.Random(1).randbytes(70 * 1024 + 3)
INITRD_B = random.Random(2).randbytes(5000)
DTB_MODEL = "kestu,tree-from-dtb-file"
DISK_OPTIONS = ("console=ttyAMA0 initrd=\\boot\\initrd-a.img initrd=/boot/x/initrd.img "
                "dtb=\\boot\\kestu.dtb")


def dtb_file(cpu, memory):
    """The virt board's own tree for the cpu and memory (QEMU's dumpdtb),
    through dtc with the model replaced."""
    def make(work):
        dumped = os.path.join(work, "virt.dtb")
        kh.run_qemu("virt,dumpdtb=" + dumped, cpu, memory, semihosting=False, timeout=30)
        source = subprocess.run([kh.need_tool("dtc"), "-q", "-I", "dtb", "-O", "dts", dumped],
                                check=True, capture_output=True, text=True).stdout
        if 'model = "linux,dummy-virt";' not in source:
            raise uefi_boot.Failure("no model in the virt board's tree")
        source = source.replace('model = "linux,dummy-virt";', 'model = "%s";' % DTB_MODEL)
        return subprocess.run([kh.need_tool("dtc"), "-q", "-I", "dts", "-O", "dtb"],
                              input=source.encode(), check=True, capture_output=True).stdout
    return make


# The stub's tagged events: id, text.
EVENT_LOAD_OPTIONS = ("0x8f3b22ed", "LOADED_IMAGE::LoadOptions")
EVENT_INITRD = ("0x8f3b22ec", "Kestu initrd")
EV_EVENT_TAG = "0x00000006"

# name -> (UefiRun, what else to expect)
CASES = {
    "edk2_kernel_initrd_cortex-a15":
        (uefi_boot.UefiRun(cpu="cortex-a15", append=APPEND, initrd=RAMDISK), {}),
    "edk2_kernel_initrd_cortex-a7":
        (uefi_boot.UefiRun(cpu="cortex-a7", append=APPEND, initrd=RAMDISK), {}),
    # The firmware's own start of EFI/BOOT/BOOTARM.EFI from the disk
    # (no load options): the tree from the configuration table.
    "edk2_disk_removable_cortex-a7":
        (uefi_boot.UefiRun(cpu="cortex-a7", disk={}), {"model": "linux,dummy-virt"}),
    "edk2_disk_files_dtb_rng_cortex-a15":
        (uefi_boot.UefiRun(cpu="cortex-a15", load_options=DISK_OPTIONS,
                           disk={"boot/initrd-a.img": INITRD_A, "boot/x/initrd.img": INITRD_B,
                                 "boot/kestu.dtb": dtb_file("cortex-a15", 1024)},
                           extra=["-device", "virtio-rng-pci"]),
         {"model": DTB_MODEL}),
    "edk2_kernel_initrd_tpm_cortex-a15":
        (uefi_boot.UefiRun(cpu="cortex-a15", append=APPEND, initrd=RAMDISK, tpm=True,
                           timeout=60), {}),
}


def ramdisk_of(run):
    """The bytes the kernel's ramdisk must hold, or None for no ramdisk."""
    if run.initrd is not None:
        return run.initrd
    if run.disk and run.load_options:
        return INITRD_A + INITRD_B
    return None


def command_line_of(run):
    """The command line the kernel must find: the load options (None: no
    "bootargs", as when the boot manager starts the disk's image itself);
    with -kernel the -append text and the "initrd=" the firmware appends."""
    if run.disk is not None:
        return run.load_options
    return run.append + (" initrd=initrd" if run.initrd is not None else "")


def tagged_events(report, prefix):
    """The tagged PCR 9 events of one of the kernel's event lists: (id, text, sha256)."""
    events = []
    for key, value in report.items():
        if key.startswith(prefix + ".pcr9."):
            fields = value.split(",")
            if fields[0] == EV_EVENT_TAG and len(fields) == 4:
                events.append((fields[2], fields[3], fields[1]))
    return events


def check_tpm(result, run, failures):
    r = result.report
    if "table.tpm_log" not in r:
        failures.append("no TPM event log table")
    if "tpm_final" not in r:
        failures.append("no final-events table")
    # What the stub measures: the load options' bytes as the firmware
    # passes them, and the ramdisk's bytes.
    options = (command_line_of(run) + "\0").encode("utf-16-le")
    wanted = {
        "tpm_log": (EVENT_LOAD_OPTIONS, hashlib.sha256(options).hexdigest()),
        "tpm_final": (EVENT_INITRD, hashlib.sha256(run.initrd).hexdigest()),
    }
    for prefix, ((ident, text), digest) in wanted.items():
        found = [e for e in tagged_events(r, prefix) if e[:2] == (ident, text)]
        if [e[2] for e in found] != [digest]:
            failures.append("%s: tagged event %s %r with SHA-256 %s, found %s"
                            % (prefix, ident, text, digest, found or tagged_events(r, prefix)))
    if "EFI stub: Measured initrd data into PCR 9" not in result.stub_lines():
        failures.append("no \"Measured initrd data into PCR 9\" on the console")


def check_seed(result, run, failures):
    r = result.report
    if "virtio-rng-pci" in run.extra:
        if int(r.get("seed.count", "0")) == 0 or int(r.get("seed.nonzero_bytes", "0")) == 0:
            failures.append("entropy seed %s bytes, %s not zero"
                            % (r.get("seed.count"), r.get("seed.nonzero_bytes")))
        return
    if "table.seed" in r:
        failures.append("a seed table without an RNG device")
    noise = [l for l in result.stub_lines() if "seed" in l.lower() or "RNG" in l]
    if noise:
        failures.append("the seed step spoke without an RNG device: %s" % noise)


def check(result, run, expect):
    r = result.report
    failures = []

    def want(key, value):
        if r.get(key) != value:
            failures.append("%s=%s, expected %s" % (key, r.get(key), value))

    if result.status != 0:
        failures.append("QEMU ended with status %s (the kernel reports fail, or never started)"
                        % result.status)
    if "EFI stub: Booting Kestu Kernel..." not in result.stub_lines():
        failures.append("no \"Booting Kestu Kernel...\" on the console")
    for key, value in (("result", "pass"), ("road", "uefi"), ("uefi", "ok"), ("r0", "0x00000000"),
                       ("r1", "0xffffffff"), ("crc", "ok"), ("boot_data", "fdt"),
                       ("systab.signature", "ok"), ("boot_mmap.is_chosen_map", "1"),
                       ("kernel.at_2mib_plus_0x8000", "1"), ("kernel.in_reserved_region", "1"),
                       ("overlaps_image", "0"),
                       ("memreserve", ",".join(["0x00000000"] * 4))):
        want(key, value)
    want("chosen.bootargs", command_line_of(run))
    for table in ("memreserve", "boot_mmap", "cpu_mode"):
        if "table." + table not in r:
            failures.append("no %s table" % table)
    mode = r.get("cpu_mode", "").split(",")
    if len(mode) != 4 or int(mode[0], 16) & 0x1f != 0x13:
        failures.append("processor mode record %s: not entered in SVC mode" % r.get("cpu_mode"))
    runtime = [v.split(",") for k, v in r.items() if k.startswith("runtime.") and k != "runtime.count"]
    if not runtime:
        failures.append("no runtime regions in the memory map")
    novamap = "efi=novamap" in (run.append or "")
    for region in runtime:
        virtual = int(region[2], 16)
        if novamap and virtual not in (0, int(region[1], 16)):
            failures.append("runtime region %s got a virtual address under novamap" % region)
        if not novamap and virtual == 0:
            failures.append("runtime region %s has no virtual address" % region)
    ramdisk = ramdisk_of(run)
    if ramdisk is not None:
        location = r.get("initrd", "").split(",")
        if len(location) != 2:
            failures.append("no initial ramdisk table")
        else:
            if int(location[1], 16) != len(ramdisk):
                failures.append("ramdisk size %s, expected %d" % (location[1], len(ramdisk)))
            want("initrd_crc", "0x%08x" % (zlib.crc32(ramdisk) & 0xffffffff))
        source = ("Loaded initrd from command line option" if run.disk is not None else
                  "Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path")
        if "EFI stub: " + source not in result.stub_lines():
            failures.append("no \"%s\" on the console" % source)
    elif "table.initrd" in r:
        failures.append("a ramdisk table with no ramdisk")
    tree = "Using DTB from command line" if "dtb=" in (command_line_of(run) or "") else \
        "Using DTB from configuration table"
    if "EFI stub: " + tree not in result.stub_lines():
        failures.append("no \"%s\" on the console" % tree)
    if run.tpm:
        check_tpm(result, run, failures)
    elif "table.tpm_log" in r:
        failures.append("a TPM log table with no TPM")
    check_seed(result, run, failures)
    for key, value in expect.items():
        want(key, value)
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--arm-build")
    ap.add_argument("case", nargs="?")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    if a.list:
        print(";".join(CASES))
        return 0
    run, expect = CASES[a.case]
    image = uefi_boot.kh.need_file(os.path.join(uefi_boot.kh.arm_build_dir(a.arm_build), "kestu.img"))
    try:
        result = uefi_boot.boot(image, run)
    except uefi_boot.Failure as e:
        print(e)
        return 1
    failures = check(result, run, expect)
    if failures:
        print(result.console[-4000:])
        print(result.semihosting[-4000:])
        print("\n".join(failures))
        return 1
    print("%s: booted to the kernel; initrd %s, kernel at %s, %s runtime regions"
          % (a.case, result.report.get("initrd"), result.report.get("load_address"),
             result.report.get("runtime.count")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
