#!/usr/bin/python3
"""The image under EDK2: the firmware starts it as an EFI application, the
EFI stub leaves boot services and the start-up code unpacks and enters the
demo kernel, which reports what it was handed (see demo_kernel/uefi_report.cpp).

usage: edk2_boot_test.py --arm-build DIR --list
       edk2_boot_test.py --arm-build DIR CASE

Every case checks: the kernel's exit status 0 (its own checks passed),
"Booting Kestu Kernel..." on the console (unless "quiet"), r0 = 0,
r1 = 0xffffffff and r2 the device tree, "/chosen" with the command line and
the memory-map properties, the memory map's record the same as the table's,
the runtime regions with virtual addresses (or, with "efi=novamap", none),
the memory-reservation head all zero, the processor mode record, the kernel
at a 2 MiB boundary + 0x8000 inside its reserved region, and nothing handed
over inside the image's memory up to its heap's end. With a ramdisk: its
location, size and CRC (with "noinitrd": no ramdisk table; from a disk:
of the "initrd=" files one after the other), and the stub's line on where
it came from. With a TPM: the tagged PCR 9 events of the load options (in
the stub's copy of the log) and of the ramdisk (measured after the copy:
in the firmware's final-events table) with the SHA-256 of the measured
bytes. With an RNG device: the entropy seed's table, not all zero;
without: no seed table and no stub line about the seed."""
import hashlib
import os
import random
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_boot  # noqa: E402

RAMDISK = random.Random(9).randbytes(300 * 1024 + 17)
APPEND = 'console=ttyAMA0 root=/dev/ram0 "kestu demo=quoted words"'

# Two "initrd=" files on the disk, one named with backslashes, one with
# slashes in a deeper folder, and a "dtb=" tree: the board's own with a
# property of ours in "/chosen".
INITRD_A = random.Random(1).randbytes(70 * 1024 + 3)
INITRD_B = random.Random(2).randbytes(5000)
DISK_OPTIONS = ("console=ttyAMA0 initrd=\\boot\\initrd-a.img initrd=/boot/x/initrd.img "
                "dtb=\\boot\\kestu.dtb")


def marked_tree_bytes(work):
    with open(uefi_boot.marked_tree(work), "rb") as f:
        return f.read()


# The stub's tagged events: id, text.
EVENT_LOAD_OPTIONS = ("0x8f3b22ed", "LOADED_IMAGE::LoadOptions")
EVENT_INITRD = ("0x8f3b22ec", "Kestu initrd")
EV_EVENT_TAG = "0x00000006"

DEVICES = ["-device", "ramfb", "-device", "virtio-rng-pci"]

# name -> (UefiRun, what else to expect). "devices": a TPM, a random-number
# generator and a frame buffer, whose tables reach the kernel; with a TPM,
# EDK2 keeps ACPI NVS memory directly above the image, which the image's
# declared size must keep clear of its unpacking.
CASES = {
    "edk2_kernel_initrd_cortex-a15":
        (uefi_boot.UefiRun(cpu="cortex-a15", append=APPEND, initrd=RAMDISK), {}),
    "edk2_kernel_initrd_cortex-a7":
        (uefi_boot.UefiRun(cpu="cortex-a7", append=APPEND, initrd=RAMDISK), {}),
    "edk2_kernel_devices_cortex-a15":
        (uefi_boot.UefiRun(cpu="cortex-a15", append=APPEND, initrd=RAMDISK, extra=DEVICES,
                           tpm=True), {"devices": True}),
    # The firmware's own start of EFI/BOOT/BOOTARM.EFI from the disk: no
    # load options, the tree from the configuration table.
    "edk2_disk_removable_cortex-a7":
        (uefi_boot.UefiRun(cpu="cortex-a7", disk={}), {}),
    # A boot option with load options: two "initrd=" files, a "dtb=" file.
    "edk2_disk_files_dtb_rng_cortex-a15":
        (uefi_boot.UefiRun(cpu="cortex-a15", load_options=DISK_OPTIONS,
                           disk={"boot/initrd-a.img": INITRD_A, "boot/x/initrd.img": INITRD_B,
                                 "boot/kestu.dtb": marked_tree_bytes},
                           extra=["-device", "virtio-rng-pci"]),
         {uefi_boot.TREE_MARK_REPORTED[0]: uefi_boot.TREE_MARK_REPORTED[1]}),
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
    # passes them (UTF-16 with their terminating NUL), and the ramdisk's.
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
    if any(a.startswith("virtio-rng-pci") for a in run.extra):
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
    words = (command_line_of(run) or "").split()
    # "quiet" keeps informational messages off the console.
    if "quiet" not in words and "EFI stub: Booting Kestu Kernel..." not in result.stub_lines():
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
    informed = "quiet" not in words  # "quiet" keeps the lines below off the console
    if ramdisk is not None and "noinitrd" in words:
        if "table.initrd" in r:
            failures.append("an initial ramdisk table under noinitrd: %s" % r.get("initrd"))
    elif ramdisk is not None:
        location = r.get("initrd", "").split(",")
        if len(location) != 2:
            failures.append("no initial ramdisk table")
        else:
            if int(location[1], 16) != len(ramdisk):
                failures.append("ramdisk size %s, expected %d" % (location[1], len(ramdisk)))
            want("initrd_crc", "0x%08x" % (zlib.crc32(ramdisk) & 0xffffffff))
        source = ("Loaded initrd from command line option" if run.disk is not None else
                  "Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path")
        if informed and "EFI stub: " + source not in result.stub_lines():
            failures.append("no \"%s\" on the console" % source)
    elif "table.initrd" in r:
        failures.append("a ramdisk table with no ramdisk")
    tree = ("Using DTB from command line" if any(w.startswith("dtb=") for w in words) else
            "Using DTB from configuration table")
    if informed and "EFI stub: " + tree not in result.stub_lines():
        failures.append("no \"%s\" on the console" % tree)
    if run.tpm:
        check_tpm(result, run, failures)
    elif "table.tpm_log" in r:
        failures.append("a TPM log table with no TPM")
    check_seed(result, run, failures)
    if expect.get("devices"):
        if r.get("seed.count") != "32":
            failures.append("entropy seed %s, expected 32 bytes" % r.get("seed.count"))
        if not r.get("display", "").startswith("800x600,32,"):
            failures.append("display information %s" % r.get("display"))
        if r.get("image.next_type") in (None, "1", "2", "3", "4", "7"):
            failures.append("memory above the image is of type %s: the case does not show a kept "
                            "region there" % r.get("image.next_type"))
    for key, value in expect.items():
        if key != "devices":
            want(key, value)
    return failures


def main():
    return uefi_boot.run_case(
        CASES, check, lambda name, result: "%s: booted to the kernel; initrd %s, kernel at %s, "
        "%s runtime regions" % (name, result.report.get("initrd"), result.report.get("load_address"),
                                result.report.get("runtime.count")))

if __name__ == "__main__":
    sys.exit(main())
