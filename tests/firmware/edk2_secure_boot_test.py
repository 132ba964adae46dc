#!/usr/bin/python3
"""The image under EDK2 with Secure Boot in force: keys made and enrolled
for the run (kestu_harness.SecureBootKeys, edk2_enroll), the image signed
with sbsign and the signature-database key.

usage: edk2_secure_boot_test.py ARM_BUILD_DIR

One enrollment, then three boots:
- signed, Secure Boot on: the firmware starts it (-kernel, QEMU's loader:
  the boot manager gives an image from a disk no command line, and EDK2's
  shell will not run with Secure Boot on) with "dtb=" naming a tree file
  on its volume (the -initrd file, which that volume calls "initrd"). The
  stub reports Secure Boot enabled, does not load the file, and the kernel
  gets the firmware's tree: the property only the file has is absent.
- the same signed image and command line with Secure Boot off (a fresh
  variable store): the file's tree reaches the kernel, so the first boot's
  result comes from Secure Boot, not from a file the stub could not read.
- the unsigned image as the disk's EFI/BOOT/BOOTARM.EFI, Secure Boot on:
  the firmware refuses it (Access Denied) and the stub never starts.
"""
import os
import shutil
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_boot  # noqa: E402

kh = uefi_boot.kh

APPEND = "console=ttyAMA0 dtb=initrd"
MEMORY = 512


def boot_kernel(work, image, tree, store):
    """The image by -kernel with APPEND and the tree file as -initrd; with
    store (enrolled keys) Secure Boot is on."""
    r = kh.run_edk2(work, "cortex-a15", MEMORY, ["-kernel", image, "-append", APPEND, "-initrd", tree],
                    timeout=120, store=store)
    return uefi_boot.UefiResult(r.status, r.stdout, r.stderr)


def check_tree_choice(report, name, result, tree, secure):
    for f in uefi_boot.check_handover(result):
        report.fail(name + ": " + f)
    r = result.report
    lines = result.stub_lines()
    enabled = "EFI stub: UEFI Secure Boot is enabled." in lines
    report.equal(name + ": \"UEFI Secure Boot is enabled.\" on the console", enabled, secure)
    if secure:
        for line in ("EFI stub: ERROR: Ignoring DTB from command line.",
                     "EFI stub: Using DTB from configuration table"):
            report.check(name + ": printed " + line, line in lines)
        report.check(name + ": the file's tree did not reach the kernel",
                     uefi_boot.TREE_MARK_REPORTED[0] not in r,
                     "%s=%s" % (uefi_boot.TREE_MARK_REPORTED[0], r.get(uefi_boot.TREE_MARK_REPORTED[0])))
    else:
        report.check(name + ": printed Using DTB from command line",
                     "EFI stub: Using DTB from command line" in lines)
        report.equal(name + ": the file's property in the kernel's tree",
                     r.get(uefi_boot.TREE_MARK_REPORTED[0]), uefi_boot.TREE_MARK_REPORTED[1])
    # The firmware appends an "initrd=" of its own; the ramdisk is the file.
    report.equal(name + ": bootargs", r.get("chosen.bootargs"), APPEND + " initrd=initrd")
    with open(tree, "rb") as f:
        crc = zlib.crc32(f.read()) & 0xffffffff
    report.equal(name + ": the ramdisk is the tree file", r.get("initrd_crc"), "0x%08x" % crc)


def run(arm, work):
    report = kh.Reporter("edk2_secure_boot_image")
    image = kh.need_file(os.path.join(arm, "kestu.img"))
    enroll = kh.need_file(os.path.join(arm, "efi_stub", "tests", "efi_enroll.efi"))
    keys = kh.SecureBootKeys(work)
    store = kh.edk2_enroll(work, keys, enroll)
    signed = keys.sign(image, os.path.join(work, "kestu-signed.img"))
    tree = uefi_boot.marked_tree(work, memory=MEMORY)

    secure = boot_kernel(os.path.join(work, "secure"), signed, tree, store)
    check_tree_choice(report, "Secure Boot on", secure, tree, True)
    plain = boot_kernel(os.path.join(work, "plain"), signed, tree, None)
    check_tree_choice(report, "Secure Boot off", plain, tree, False)

    refused_run = kh.run_edk2_secure_boot(os.path.join(work, "unsigned"), store, image,
                                          until=kh.EDK2_REFUSED.pattern, semihosting=True)
    console = kh.strip_escapes(refused_run.stdout)
    refused = kh.EDK2_REFUSED.search(console)
    report.check("unsigned: EDK2 refused the image from the disk: Access Denied",
                 refused is not None and refused.group(2) == "Access Denied",
                 refused.group(0) if refused else console[-1500:])
    report.check("unsigned: the stub did not start", "EFI stub:" not in console)

    if report.failed:
        for name, r in (("Secure Boot on", secure), ("Secure Boot off", plain)):
            print("--- %s, console:\n%s" % (name, r.console[-3000:]))
    report.finish("signed image boots with the firmware's tree under Secure Boot (with the "
                  "\"dtb=\" file's without), unsigned image refused")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    arm = kh.arm_build_dir(sys.argv[1])
    work = tempfile.mkdtemp(prefix="kestu_secure_boot.")
    for sub in ("secure", "plain", "unsigned"):
        os.makedirs(os.path.join(work, sub))
    try:
        run(arm, work)
    except kh.Failure as e:
        kh.die("edk2_secure_boot_image: %s" % e)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
