#!/usr/bin/python3
"""Boots the firmware smoke-test application under qemu-system-arm with the
EDK2 firmware for 32-bit ARM (AAVMF32) and checks what it printed.
The machine's processors all have LPAE; the refusal of one without it is
covered by the unit tests against the fake firmware.
With "tpm", a software TPM 2.0 (swtpm) is attached and the measurement
must reach the firmware's event log.

usage: run_efi_smoke.py APP.efi CPU [tpm]
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "harness"))
import kestu_harness as kh  # noqa: E402

PROTOCOLS = ("device path from text", "rng", "pci io", "graphics output", "simple file system",
             "device path", "text output", "text input")


def expected(app_size, tpm):
    lines = ["smoke: start, signature ok", "smoke: loaded image 0x0", "smoke: image base 0x50000000"]
    lines += ["smoke: protocol %s found" % p for p in PROTOCOLS]
    lines += [
        "smoke: open file 0x0",
        "smoke: file info 0x0",
        "smoke: file size %d" % app_size,
        "smoke: file starts MZ",
        "smoke: fetch_memory_map 0x0",
        "smoke: alloc_pages_below 0x0",
        "smoke: pages below ceiling",
        "smoke: reserve_kernel_region 0x0",
        "smoke: kernel destination 2 MiB + 0x8000",
        "EFI stub: DEBUG: image addr == 0x",
        "EFI stub: Entering in SVC mode with MMU enabled",
        "smoke: check_cpu_and_record_state 0x0",
        "smoke: cpu table installed",
        "smoke: secure boot state 2",  # no Secure Boot keys enrolled
    ]
    if tpm:
        lines += ["smoke: measure_buffer_to_pcr 0x0", "smoke: event log 0x0",
                  "smoke: tagged event in log yes"]
    else:
        lines += ["smoke: measure_buffer_to_pcr 0x80000003"]  # no TPM: EFI_UNSUPPORTED
    lines += ["smoke: device tree table found"]
    # The graphics step on ramfb: the record follows each request's mode.
    lines += [
        'smoke: display "" 800x600 bpp 32 line 3200 size 1920000 base 0x',
        'smoke: display "mode=0" 640x480 bpp 32 line 2560 size 1228800 base 0x',
        'smoke: display "800x600" 800x600 bpp 32 line 3200 size 1920000 base 0x',
        'smoke: display "auto" 1024x768 bpp 32 line 4096 size 3145728 base 0x',
        "rgb 8@16 8@8 8@0 caps 1 table installed",
        "smoke: display table after removal gone",
    ]
    return lines + ["smoke: done"]


def main():
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and sys.argv[3] != "tpm"):
        sys.exit("usage: run_efi_smoke.py APP.efi CPU [tpm]")
    app = kh.need_file(sys.argv[1])
    cpu = sys.argv[2]
    tpm = len(sys.argv) == 4
    report = kh.Reporter("EFI smoke test on %s%s" % (cpu, " with a TPM" if tpm else ""))
    work = tempfile.mkdtemp(prefix="kestu_efi_smoke.")
    swtpm = None
    try:
        extra = kh.edk2_flash_args(work) + kh.fat_folder_args(kh.efi_system_folder(work, app))
        extra += ["-no-reboot", "-device", "virtio-rng-pci", "-device", "ramfb"]
        if tpm:
            swtpm = kh.Swtpm(work)
            extra += swtpm.args()
        try:
            result = kh.run_qemu("virt", cpu, 512, extra, timeout=120, semihosting=False,
                                 serial="stdio")
        except kh.Failure as e:
            result = e.result
            report.fail("QEMU ended", "still running after 120 s")
        out = kh.strip_escapes(result.stdout + result.stderr)
        print("\n".join(l for l in out.splitlines() if l.startswith(("smoke:", "EFI stub:"))))
        for line in expected(os.path.getsize(app), tpm):
            report.check("printed: " + line, line in out)
        if report.failed:
            print("--- serial output ---\n" + "\n".join(out.splitlines()[-60:]))
    finally:
        if swtpm:
            swtpm.close()
        shutil.rmtree(work, ignore_errors=True)
    report.finish()


if __name__ == "__main__":
    main()
