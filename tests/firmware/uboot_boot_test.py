#!/usr/bin/python3
"""The image under U-Boot's UEFI (Debian's u-boot-qemu, qemu_arm): U-Boot
starts it as an EFI application with its own device tree, the EFI stub
leaves boot services and the demo kernel reports what it was handed (see
demo_kernel/uefi_report.cpp).

usage: uboot_boot_test.py --arm-build DIR --list
       uboot_boot_test.py --arm-build DIR CASE

Each case starts the image with `bootefi` from memory (QEMU's loader puts
it there; U-Boot's "bootargs" become the load options) or lets U-Boot's
own boot find EFI/BOOT/BOOTARM.EFI on a partitioned disk (no load
options). Every case checks what every firmware boot shows (uefi_boot.
check_handover), "/chosen" "bootargs" exactly the load options (none
without), the processor mode: SVC, or on a machine with
virtualization=on HYP (U-Boot runs there and starts applications in HYP
mode with the HYP MMU on: the processor mode record holds that, and the
kernel is entered in HYP mode, HYP MMU and data cache off, with HVBAR at
the image's kernel-entry vectors); with a random-number generator the
entropy seed, with a TPM its event log (and the load options' PCR 9
event when there are load options); without them neither table."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_boot  # noqa: E402

kh = uefi_boot.kh

APPEND = 'console=ttyAMA0 root=/dev/ram0 "kestu demo=quoted words"'
VIRT_HYP = "virt,virtualization=on"
PSR_MODE_MASK, PSR_MODE_SVC, PSR_MODE_HYP = 0x1f, 0x13, 0x1a
SCTLR_M = 1

# name: how U-Boot starts the image ("memory": bootefi with load options;
# "gpt"/"dos": its automatic boot of a disk with that partition table),
# machine, processor, devices.
CASES = {
    "uboot_memory_tpm_rng_cortex-a15": dict(start="memory", tpm=True, rng=True),
    "uboot_memory_hyp_cortex-a7": dict(start="memory", machine=VIRT_HYP, cpu="cortex-a7"),
    "uboot_autoboot_gpt_hyp_tpm_rng_cortex-a15": dict(start="gpt", machine=VIRT_HYP, tpm=True,
                                                      rng=True),
    "uboot_autoboot_mbr_cortex-a15": dict(start="dos"),
}


def boot(image, case, work):
    """One U-Boot run as the case says; a UefiResult."""
    if case["start"] == "memory":
        extra, commands = kh.bootefi_from_memory(image)
        commands = [kh.load_options_command(APPEND)] + commands
    else:
        disk = kh.disk_image(work, {"EFI/BOOT/BOOTARM.EFI": image}, table=case["start"])
        extra, commands = kh.disk_args(disk), None
    if case.get("rng"):
        extra += ["-device", "virtio-rng-pci"]
    for attempt in (1, 2):
        swtpm = kh.Swtpm(os.path.join(work, "run%d" % attempt)) if case.get("tpm") else None
        try:
            # The demo kernel ends QEMU through semihosting.
            run = kh.run_uboot(case.get("machine", "virt"), case.get("cpu", "cortex-a15"), 512,
                               extra + (swtpm.args() if swtpm else []), commands, timeout=120,
                               semihosting=True)
        finally:
            if swtpm:
                swtpm.close()
        console = kh.strip_escapes(run.stdout)
        # U-Boot gives the TPM's first answer a fixed time, which a loaded
        # host can exceed; that is the firmware's start, not the image's.
        if not (swtpm and kh.UBOOT_TPM_START_FAILED in console and attempt == 1):
            break
        print("U-Boot's TPM start timed out; running once more")
    return uefi_boot.UefiResult(run.status, console, kh.strip_escapes(run.stderr))


def check(result, case, build):
    r = result.report
    failures = uefi_boot.check_handover(result)

    def want(key, value):
        if r.get(key) != value:
            failures.append("%s=%s, expected %s" % (key, r.get(key), value))

    if case["start"] == "memory":
        want("chosen.bootargs", APPEND)
    else:
        if "Found EFI removable media binary efi/boot/bootarm.efi" not in result.console:
            failures.append("U-Boot did not find EFI/BOOT/BOOTARM.EFI by itself")
        want("chosen.bootargs", None)

    hyp = case.get("machine") == VIRT_HYP
    mode = [int(w, 16) for w in r.get("cpu_mode", "").split(",") if w]
    entry_mode = PSR_MODE_HYP if hyp else PSR_MODE_SVC
    if len(mode) != 4 or mode[0] & PSR_MODE_MASK != entry_mode or not mode[1] & SCTLR_M:
        failures.append("processor mode record %s: not entered in %s mode with the MMU on"
                        % (r.get("cpu_mode"), "HYP" if hyp else "SVC"))
    line = "EFI stub: Entering in %s mode with MMU enabled" % ("HYP" if hyp else "SVC")
    if line not in result.stub_lines():
        failures.append("no \"%s\" on the console" % line)
    if hyp:
        image = r.get("image", "").split(",")
        if len(image) != 2:
            failures.append("the kernel did not find the image in the memory map")
        else:
            placement = kh.Placement(kh.symbols(build.elf), os.path.getsize(build.kernel))
            vectors = placement.hyp_vectors(int(image[0], 16), int(r.get("load_address", "0"), 16))
            want("hvbar", "0x%08x" % vectors)
        for key, value in (("mode", "hyp"), ("hyp_mmu", "0"), ("hyp_dcache", "0")):
            want(key, value)
    else:
        for key, value in (("mode", "svc"), ("irq_masked", "1"), ("fiq_masked", "1")):
            want(key, value)

    if case.get("rng"):
        want("seed.count", "32")
    elif "table.seed" in r:
        failures.append("an entropy seed table without a random-number generator")
    if case.get("tpm"):
        if "table.tpm_log" not in r:
            failures.append("no TPM event log table")
        events = [v for k, v in r.items() if k.startswith("tpm_log.pcr9.")]
        expected = [uefi_boot.load_options_event(APPEND)] if case["start"] == "memory" else []
        if events != expected:
            failures.append("PCR 9 events in the TPM log copy %s, expected %s" % (events, expected))
    elif "table.tpm_log" in r:
        failures.append("a TPM event log table without a TPM")
    return failures


def main():
    name, arm_build = uefi_boot.case_arguments(CASES)
    case = CASES[name]
    build = kh.ImageBuild(arm_build)
    with tempfile.TemporaryDirectory() as work:
        try:
            result = boot(build.image, case, work)
        except uefi_boot.Failure as e:
            print("FAIL %s: %s" % (name, e))
            return 1
    failures = check(result, case, build)
    if failures:
        print(result.console[-5000:])
        print("\n".join("FAIL %s: %s" % (name, f) for f in failures))
        return 1
    print("%s: booted to the kernel in %s mode; kernel at %s, %s tables"
          % (name, result.report.get("mode"), result.report.get("load_address"),
             result.report.get("systab.tables")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
