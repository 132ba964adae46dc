"""Boots the image under real UEFI firmware (EDK2 for 32-bit ARM, Debian's
qemu-efi-arm) on qemu-system-arm's virt board and reads the demo kernel's
report. A run is described by a UefiRun; boot() returns what came back.

The firmware starts the image from -kernel (QEMU's loader hands it to EDK2,
which starts it with the -append text as load options and offers -initrd
through its LoadFile2 media device path), or from what the run's extra QEMU
options give it (a FAT disk, a TPM, ...). The demo kernel reports on the
board's UART and ends QEMU through semihosting: status 0 when it found a
start it can run from."""
import os
import re
import shutil
import subprocess
import tempfile

EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
ESCAPE = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[()][A-Za-z0-9]|[A-Za-z=>])")


class Failure(Exception):
    pass


def strip_escapes(text):
    """Console text without terminal escape codes and carriage returns."""
    return ESCAPE.sub("", text).replace("\r", "")


def edk2_flash_args(workdir):
    """EDK2's two flash devices: its code read-only, and a fresh copy of the
    variable store (a reused one keeps an old boot order)."""
    for path in (EDK2_CODE, EDK2_VARS):
        if not os.path.exists(path):
            raise Failure("missing %s: install qemu-efi-arm (tools/setup.sh)" % path)
    vars_copy = os.path.join(workdir, "AAVMF32_VARS.fd")
    shutil.copyfile(EDK2_VARS, vars_copy)
    return ["-drive", "if=pflash,format=raw,readonly=on,file=" + EDK2_CODE,
            "-drive", "if=pflash,format=raw,file=" + vars_copy]


class UefiRun:
    """One boot: the processor, the -append text (None: no -append), the
    ramdisk's bytes (None: no -initrd), further QEMU options, and a function
    that adds options needing the work folder (a disk, a TPM)."""

    def __init__(self, cpu="cortex-a15", append=None, initrd=None, memory=1024, extra=(),
                 prepare=None, timeout=120, kernel=True):
        self.cpu, self.append, self.initrd, self.memory = cpu, append, initrd, memory
        self.extra, self.prepare, self.timeout, self.kernel = list(extra), prepare, timeout, kernel


class UefiResult:
    """The console (the UART: firmware and stub), what the kernel wrote
    through semihosting, and its report: from the UART when the kernel's
    tree names one, else from semihosting."""

    def __init__(self, status, console, semihosting):
        self.status = status
        self.console = console
        self.semihosting = semihosting
        self.report = parse_report(console if "demo=begin" in console else semihosting)

    def stub_lines(self):
        return [l for l in self.console.split("\n") if l.startswith("EFI stub: ")]


def parse_report(console):
    """The demo kernel's key=value lines (between demo=begin and demo=end)."""
    report = {}
    inside = False
    for line in console.split("\n"):
        if line == "demo=begin":
            inside = True
        elif line == "demo=end":
            break
        elif inside and "=" in line:
            key, value = line.split("=", 1)
            report[key] = value
    return report


def boot(image, run):
    """Boots `image` as the run says; a UefiResult, or Failure when QEMU does
    not end within the run's timeout."""
    with tempfile.TemporaryDirectory() as work:
        args = ["qemu-system-arm", "-M", "virt", "-cpu", run.cpu, "-m", str(run.memory),
                "-display", "none", "-nic", "none", "-serial", "stdio", "-monitor", "none",
                "-semihosting", "-no-reboot"] + edk2_flash_args(work)
        if run.kernel:
            args += ["-kernel", image]
        if run.append is not None:
            args += ["-append", run.append]
        if run.initrd is not None:
            path = os.path.join(work, "initrd.img")
            open(path, "wb").write(run.initrd)
            args += ["-initrd", path]
        if run.prepare:
            args += run.prepare(work)
        args += run.extra
        try:
            p = subprocess.run(args, capture_output=True, timeout=run.timeout,
                               stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            out = strip_escapes((e.stdout or b"").decode(errors="replace"))
            raise Failure("no end within %d s: %s\n--- console:\n%s"
                          % (run.timeout, " ".join(args), out[-3000:]))
        return UefiResult(p.returncode, strip_escapes(p.stdout.decode(errors="replace")),
                          strip_escapes(p.stderr.decode(errors="replace")))
