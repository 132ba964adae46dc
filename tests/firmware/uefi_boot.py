"""Boots the image under real UEFI firmware (EDK2 for 32-bit ARM, Debian's
qemu-efi-arm) on qemu-system-arm's virt board and reads the demo kernel's
report. A run is described by a UefiRun; boot() returns what came back.

The firmware starts the image from -kernel (QEMU's loader hands it to EDK2,
which starts it with the -append text as load options and offers -initrd
through its LoadFile2 media device path), or from what the run's extra QEMU
options give it (a FAT disk, a TPM, ...; `prepare` makes those in the run's
work folder). The demo kernel reports on the board's UART when its tree
names one, and through semihosting, and ends QEMU through semihosting:
status 0 when it found a start it can run from."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import kestu_harness as kh  # noqa: E402

Failure = kh.Failure


class UefiRun:
    """One boot: the processor, the -append text (None: no -append), the
    ramdisk's bytes (None: no -initrd), whether the image goes in by -kernel,
    further QEMU options, prepare(workdir) -> more options, and respond
    (console text so far) -> bytes to type on the serial line, or None."""

    def __init__(self, cpu="cortex-a15", append=None, initrd=None, memory=1024, extra=(),
                 prepare=None, timeout=120, kernel=True, respond=None):
        self.cpu, self.append, self.initrd, self.memory = cpu, append, initrd, memory
        self.extra, self.prepare, self.timeout, self.kernel = list(extra), prepare, timeout, kernel
        self.respond = respond


class UefiResult:
    """The console (the UART: firmware, stub and kernel), what the kernel
    wrote through semihosting, and its report: from the UART when the
    kernel's tree names one, else from semihosting."""

    def __init__(self, status, console, semihosting):
        self.status = status
        self.console = console
        self.semihosting = semihosting
        self.report = parse_report(console if "demo=begin" in console else semihosting)

    def stub_lines(self):
        return [l for l in self.console.split("\n") if l.startswith("EFI stub: ")]


def parse_report(text):
    """The demo kernel's key=value lines (between demo=begin and demo=end)."""
    report = {}
    inside = False
    for line in text.split("\n"):
        if line == "demo=begin":
            inside = True
        elif line == "demo=end":
            break
        elif inside and "=" in line:
            key, value = line.split("=", 1)
            report[key] = value
    return report


def boot(image, run):
    """Boots `image` as the run says: a UefiResult, or Failure when QEMU does
    not end within the run's timeout."""
    with tempfile.TemporaryDirectory() as work:
        extra = []
        if run.kernel:
            extra += ["-kernel", image]
        if run.append is not None:
            extra += ["-append", run.append]
        if run.initrd is not None:
            path = os.path.join(work, "initrd.img")
            with open(path, "wb") as f:
                f.write(run.initrd)
            extra += ["-initrd", path]
        if run.prepare:
            extra += run.prepare(work)
        r = kh.run_edk2(work, run.cpu, run.memory, extra + run.extra, run.timeout,
                        respond=run.respond)
        return UefiResult(r.status, r.stdout, r.stderr)
