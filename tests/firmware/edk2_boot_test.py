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
location, size and CRC (with "noinitrd": no ramdisk table)."""
import argparse
import hashlib
import os
import random
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_boot  # noqa: E402

RAMDISK = random.Random(9).randbytes(300 * 1024 + 17)
APPEND = 'console=ttyAMA0 root=/dev/ram0 "kestu demo=quoted words"'


def with_tpm(work):
    """A software TPM 2.0 for the run (ended with QEMU's work folder)."""
    tpm = uefi_boot.kh.Swtpm(work)
    TPMS.append(tpm)
    return tpm.args()


TPMS = []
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
                           prepare=with_tpm), {"devices": True}),
}


def check(result, run, expect):
    r = result.report
    failures = []

    def want(key, value):
        if r.get(key) != value:
            failures.append("%s=%s, expected %s" % (key, r.get(key), value))

    if result.status != 0:
        failures.append("QEMU ended with status %s (the kernel reports fail, or never started)"
                        % result.status)
    words = (run.append or "").split()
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
    # The firmware appends an "initrd=" of its own to the -append text.
    bootargs = run.append + (" initrd=initrd" if run.initrd is not None else "")
    want("chosen.bootargs", bootargs)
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
    if run.initrd is not None and "noinitrd" in words:
        if "table.initrd" in r:
            failures.append("an initial ramdisk table under noinitrd: %s" % r.get("initrd"))
    elif run.initrd is not None:
        location = r.get("initrd", "").split(",")
        if len(location) != 2:
            failures.append("no initial ramdisk table")
        else:
            if int(location[1], 16) != len(run.initrd):
                failures.append("ramdisk size %s, expected %d" % (location[1], len(run.initrd)))
            want("initrd_crc", "0x%08x" % (zlib.crc32(run.initrd) & 0xffffffff))
    if expect.get("devices"):
        if r.get("seed.count") != "32":
            failures.append("entropy seed %s, expected 32 bytes" % r.get("seed.count"))
        if not r.get("display", "").startswith("800x600,32,"):
            failures.append("display information %s" % r.get("display"))
        # The load options are measured raw: UTF-16 with their terminating NUL.
        options = (bootargs + "\0").encode("utf-16-le")
        event = "0x00000006,%s,0x8f3b22ed,LOADED_IMAGE::LoadOptions" % hashlib.sha256(options).hexdigest()
        events = [v for k, v in r.items() if k.startswith("tpm_log.pcr9.")]
        if event not in events:
            failures.append("no load-options event %s in the TPM log copy: %s" % (event, events))
        if r.get("image.next_type") in (None, "1", "2", "3", "4", "7"):
            failures.append("memory above the image is of type %s: the case does not show a kept "
                            "region there" % r.get("image.next_type"))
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
    finally:
        for tpm in TPMS:
            tpm.close()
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
