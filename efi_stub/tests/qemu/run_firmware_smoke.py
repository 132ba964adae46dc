#!/usr/bin/python3
"""Boots the firmware smoke-test application on the other UEFI firmware
runs: U-Boot (from memory, from a disk, and by its own automatic boot of a
GPT or MBR disk, in SVC and HYP mode, with a TPM and an RNG), and EDK2 with
Secure Boot in force (keys made and enrolled for the run; the application
signed with the db key starts, an unsigned one and one signed with a key in
no database are refused). Checks what the application printed.

usage: run_firmware_smoke.py ARM_BUILD_DIR --list
       run_firmware_smoke.py ARM_BUILD_DIR CASE
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "harness"))
import kestu_harness as kh  # noqa: E402

VIRT_HYP = "virt,virtualization=on"

# name: how U-Boot gets the application, machine, devices.
UBOOT_CASES = {
    "uboot_bootefi_memory": dict(start="memory"),
    "uboot_bootefi_memory_a7": dict(start="memory", cpu="cortex-a7"),
    "uboot_bootefi_disk": dict(start="disk"),
    "uboot_autoboot_gpt": dict(start="auto", table="gpt"),
    "uboot_autoboot_mbr": dict(start="auto", table="dos"),
    # U-Boot runs in HYP mode on such a machine, and starts applications there.
    "uboot_hyp_tpm_rng": dict(start="memory", machine=VIRT_HYP, tpm=True, rng=True),
    "uboot_hyp_autoboot_tpm_rng": dict(start="auto", table="gpt", machine=VIRT_HYP, tpm=True,
                                       rng=True),
}

# name: how the application is signed, and whether EDK2 must start it.
SECURE_BOOT_CASES = {
    "edk2_secure_boot_signed": dict(key="db", starts=True),
    "edk2_secure_boot_unsigned": dict(key=None, starts=False),
    "edk2_secure_boot_unknown_key": dict(key="stranger", starts=False),
}


def printed(console):
    return "\n".join(l for l in console.splitlines()
                     if l.startswith(("smoke:", "EFI stub:", "BdsDxe:", "Booting", "Found EFI")))


def uboot_expected(case, app_size):
    hyp = case.get("machine") == VIRT_HYP
    lines = [
        "smoke: start, signature ok",
        "smoke: entry mode 0x1a hyp mmu 1" if hyp else "smoke: entry mode 0x13 not hyp mmu 1",
        "smoke: loaded image 0x0",
        "smoke: protocol rng %s" % ("found" if case.get("rng") else "absent"),
        "smoke: protocol device path found",
        "smoke: protocol text output found",
        "smoke: protocol text input found",
        "smoke: fetch_memory_map 0x0",
        "smoke: alloc_pages_below 0x0",
        "smoke: pages below ceiling",
        "smoke: reserve_kernel_region 0x0",
        "smoke: kernel destination 2 MiB + 0x8000",
        "EFI stub: Entering in %s mode with MMU enabled" % ("HYP" if hyp else "SVC"),
        "smoke: check_cpu_and_record_state 0x0",
        "smoke: cpu table installed",
        "smoke: secure boot state 2",  # U-Boot here has no Secure Boot
        "smoke: device tree table found",
        "smoke: done",
    ]
    if case["start"] in ("disk", "auto"):
        # started from a volume: its file system is the loaded image's device
        lines += ["smoke: protocol simple file system found", "smoke: open file 0x0",
                  "smoke: file size %d" % app_size, "smoke: file starts MZ"]
    if case.get("tpm"):
        lines += ["smoke: measure_buffer_to_pcr 0x0", "smoke: event log 0x0",
                  "smoke: tagged event in log yes"]
    else:
        lines += ["smoke: measure_buffer_to_pcr 0x80000003"]  # no TPM: EFI_UNSUPPORTED
    return lines


def finish(report, console):
    if report.failed:
        print("--- console:\n" + "\n".join(console.splitlines()[-70:]))
    report.finish()


def run_uboot_case(name, case, app, work):
    report = kh.Reporter(name)
    extra, commands = [], None
    if case["start"] == "memory":
        extra, commands = kh.bootefi_from_memory(app)
    else:
        disk = kh.disk_image(work, {"EFI/BOOT/BOOTARM.EFI": app}, table=case.get("table", "gpt"))
        extra = kh.disk_args(disk)
        if case["start"] == "disk":
            commands = kh.bootefi_from_disk()
    if case.get("rng"):
        extra += ["-device", "virtio-rng-pci"]
    for attempt in (1, 2):
        swtpm = kh.Swtpm(os.path.join(work, "run%d" % attempt)) if case.get("tpm") else None
        try:
            run = kh.run_uboot(case.get("machine", "virt"), case.get("cpu", "cortex-a15"), 512,
                               extra + (swtpm.args() if swtpm else []), commands, timeout=120)
        finally:
            if swtpm:
                swtpm.close()
        console = kh.strip_escapes(run.stdout)
        # U-Boot gives the TPM's first answer a fixed time, which a loaded
        # host can exceed; that is the firmware's start, not the
        # application's: one more run.
        if not (swtpm and kh.UBOOT_TPM_START_FAILED in console and attempt == 1):
            break
        print("U-Boot's TPM start timed out; running once more")
    print(printed(console))
    report.equal("QEMU's exit status (the application powers the machine off)", run.status, 0)
    if case["start"] == "auto":
        report.check("U-Boot found EFI/BOOT/BOOTARM.EFI by itself",
                     "Found EFI removable media binary efi/boot/bootarm.efi" in console)
    for line in uboot_expected(case, os.path.getsize(app)):
        report.check("printed: " + line, line in console)
    finish(report, console)


def run_secure_boot_case(name, case, app, enroll_app, work):
    report = kh.Reporter(name)
    keys = kh.SecureBootKeys(work)
    store = kh.edk2_enroll(work, keys, enroll_app)
    booted = app
    if case["key"]:
        booted = keys.sign(app, os.path.join(work, "signed.efi"), case["key"])
    run = kh.run_edk2_secure_boot(work, store, booted,
                                  until=r"smoke: done|" + kh.EDK2_REFUSED.pattern)
    console = kh.strip_escapes(run.stdout)
    print(printed(console))
    refused = kh.EDK2_REFUSED.search(console)
    if case["starts"]:
        for line in ("smoke: start, signature ok", "smoke: secure boot state 3", "smoke: done"):
            report.check("printed: " + line, line in console)
        report.check("EDK2 refused nothing", refused is None, refused and refused.group(0))
    else:
        report.check("EDK2 refused the application from the disk: Access Denied",
                     refused is not None and refused.group(1) == "UEFI Misc Device" and
                     refused.group(2) == "Access Denied", refused and refused.group(0))
        report.check("the application did not start", "smoke: start" not in console)
    finish(report, console)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if sys.argv[2] == "--list":
        print("\n".join(list(UBOOT_CASES) + list(SECURE_BOOT_CASES)))
        return
    arm = kh.arm_build_dir(sys.argv[1])
    name = sys.argv[2]
    app = kh.need_file(os.path.join(arm, "efi_stub", "tests", "efi_smoke.efi"))
    work = tempfile.mkdtemp(prefix="kestu_fw_smoke.")
    try:
        if name in UBOOT_CASES:
            run_uboot_case(name, UBOOT_CASES[name], app, work)
        elif name in SECURE_BOOT_CASES:
            enroll = kh.need_file(os.path.join(arm, "efi_stub", "tests", "efi_enroll.efi"))
            run_secure_boot_case(name, SECURE_BOOT_CASES[name], app, enroll, work)
        else:
            kh.die("no case %s (--list names them)" % name)
    except kh.Failure as e:
        kh.die("%s: %s" % (name, e))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
