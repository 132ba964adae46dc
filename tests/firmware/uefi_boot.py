"""Boots the image under real UEFI firmware (EDK2 for 32-bit ARM, Debian's
qemu-efi-arm) on qemu-system-arm's virt board and reads the demo kernel's
report. A run is described by a UefiRun; boot() returns what came back.

The firmware starts the image from -kernel (QEMU's loader hands it to EDK2,
which starts it with the -append text as load options and offers -initrd
through its LoadFile2 media device path), or from a FAT disk, or from what
the run's extra QEMU options give it (`prepare` makes those in the run's
work folder). With tpm a software TPM 2.0 (swtpm) sits behind the board's
TPM interface. The demo kernel reports on the board's UART when its tree
names one, and through semihosting, and ends QEMU through semihosting:
status 0 when it found a start it can run from.

Load options from a disk. The image on a GPT disk (virtio-blk-pci) as
EFI/BOOT/BOOTARM.EFI, with the run's files beside it, is what EDK2's boot
manager starts by itself, but with no load options. -kernel is no way to
add them: the image's volume (LoadedImage's DeviceHandle) is then QEMU's
kernel-loader file system, not the disk, so "initrd=" and "dtb=" would not
reach the disk's files. EDK2's shell would pass its whole command line, the
program's path included. So a first boot writes a boot option: EDK2 runs a
disk that holds only startup.nsh, finds nothing to boot on it and starts
its shell, whose script sets "Boot0100" (active, "Kestu", the short-form
file path \EFI\BOOT\BOOTARM.EFI, whose device the boot manager finds by
itself, and the load options as its optional data) and "BootOrder" with
that option alone, then resets (with -no-reboot, QEMU ends). The second
boot, with that variable store and the disk, starts the option: the load
options are exactly the optional data's bytes, and the image's volume is
the disk's FAT partition."""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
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
                 prepare=None, timeout=120, kernel=True, respond=None, disk=None,
                 load_options=None, tpm=False):
        self.cpu, self.append, self.initrd, self.memory = cpu, append, initrd, memory
        self.extra, self.prepare, self.timeout, self.kernel = list(extra), prepare, timeout, kernel
        self.respond = respond
        # disk: {path on the volume: bytes, or a function of the work folder
        # that makes them} beside EFI/BOOT/BOOTARM.EFI (the image goes in
        # from the disk, not by -kernel); load_options: the text of the boot
        # option that starts it (None: the boot manager's own start, with
        # none).
        self.disk, self.load_options, self.tpm = disk, load_options, tpm
        if disk is not None:
            self.kernel = False

    def load_option_bytes(self):
        """The load options as the firmware passes them: UTF-16LE with a
        terminating null, the form EDK2 uses for its own."""
        return (self.load_options + "\0").encode("utf-16-le")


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


# The boot option the disk runs are started through, and the variables'
# vendor (EFI_GLOBAL_VARIABLE).
BOOT_OPTION = 0x0100
GLOBAL_VARIABLE = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
LOAD_OPTION_ACTIVE = 1


def load_option(description, path, optional_data):
    """An EFI_LOAD_OPTION: attributes, the device path's length, the
    description, a device path of one file-path node, the optional data."""
    text = (path + "\0").encode("utf-16-le")
    device_path = struct.pack("<BBH", 4, 4, 4 + len(text)) + text + struct.pack("<BBH", 0x7f, 0xff, 4)
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(device_path)) +
            (description + "\0").encode("utf-16-le") + device_path + optional_data)


def store_with_boot_option(work, cpu, optional_data, timeout):
    """A fresh EDK2 variable store whose boot order holds only an option that
    starts \EFI\BOOT\BOOTARM.EFI with optional_data as its load options,
    written by EDK2's shell in a boot of its own (see the module's note)."""
    option = load_option("Kestu", "\\EFI\\BOOT\\BOOTARM.EFI", optional_data)
    script = os.path.join(work, "startup.nsh")
    with open(script, "w", newline="") as f:
        f.write("setvar Boot%04X -guid %s -nv -bs -rt =%s\r\n" % (BOOT_OPTION, GLOBAL_VARIABLE,
                                                                 option.hex()))
        f.write("setvar BootOrder -guid %s -nv -bs -rt =%s\r\n"
                % (GLOBAL_VARIABLE, struct.pack("<H", BOOT_OPTION).hex()))
        f.write("reset\r\n")
    setup = kh.disk_image(work, {"startup.nsh": script}, name="setup.img", size_mib=34)
    folder = os.path.join(work, "setup")
    os.makedirs(folder)
    # The shell's countdown before startup.nsh: any key ends it.
    typed = []

    def respond(text):
        if "startup.nsh or any other key" in text and not typed:
            typed.append(True)
            return b"\r"
        return None

    r = kh.run_qemu_console("virt", cpu, 512, kh.edk2_flash_args(folder) + ["-no-reboot"] +
                            kh.disk_args(setup), respond, timeout=timeout, semihosting=False)
    console = kh.strip_escapes(r.stdout)
    if "Shell> reset" not in console:
        raise Failure("EDK2's shell did not write the boot option\n--- console:\n" + console[-3000:])
    store = os.path.join(work, "option_VARS.fd")
    shutil.move(os.path.join(folder, "AAVMF32_VARS.fd"), store)
    return store


def disk_args(work, image, run):
    """QEMU options for the run's disk: the image as EFI/BOOT/BOOTARM.EFI and
    the run's files on a GPT disk; with load options, the variable store
    whose boot option starts it with them."""
    files = {"EFI/BOOT/BOOTARM.EFI": image}
    for n, (path, data) in enumerate(sorted(run.disk.items())):
        host = os.path.join(work, "file%d" % n)
        with open(host, "wb") as f:
            f.write(data(work) if callable(data) else data)
        files[path] = host
    disk = kh.disk_image(work, files)
    store = None
    if run.load_options is not None:
        store = store_with_boot_option(work, run.cpu, run.load_option_bytes(), run.timeout)
    return store, kh.disk_args(disk)


def boot(image, run):
    """Boots `image` as the run says: a UefiResult, or Failure when QEMU does
    not end within the run's timeout."""
    with tempfile.TemporaryDirectory() as work:
        extra, store, tpm = [], None, None
        if run.disk is not None:
            store, args = disk_args(work, image, run)
            extra += args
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
        try:
            if run.tpm:
                tpm = kh.Swtpm(work)
                extra += tpm.args()
            r = kh.run_edk2(work, run.cpu, run.memory, extra + run.extra, run.timeout,
                            store=store, respond=run.respond)
        finally:
            if tpm:
                tpm.close()
        return UefiResult(r.status, r.stdout, r.stderr)


# ---------------------------------------------------------------- shared by the firmware tests

def check_handover(result):
    """What every boot to the kernel shows, whatever the firmware: the
    kernel's exit status 0 (its own checks passed), "Booting Kestu
    Kernel..." on the console, r0 = 0, r1 = 0xffffffff and r2 the device
    tree, the "/chosen" memory map the same as the boot memory-map record,
    the memory-reservation head all zero, the processor mode record, the
    kernel at a 2 MiB boundary + 0x8000 inside its reserved region, runtime
    regions with virtual addresses, and nothing handed over inside the
    image's memory up to its heap's end. A list of failures."""
    r = result.report
    failures = []
    if result.status != 0:
        failures.append("QEMU ended with status %s (the kernel reports fail, or never started)"
                        % result.status)
    if "EFI stub: Booting Kestu Kernel..." not in result.stub_lines():
        failures.append("no \"Booting Kestu Kernel...\" on the console")
    for key, value in (("result", "pass"), ("road", "uefi"), ("uefi", "ok"), ("r0", "0x00000000"),
                       ("r1", "0xffffffff"), ("crc", "ok"), ("boot_data", "fdt"),
                       ("systab.signature", "ok"), ("boot_mmap.is_chosen_map", "1"),
                       ("kernel.at_2mib_plus_0x8000", "1"), ("kernel.in_reserved_region", "1"),
                       ("overlaps_image", "0"), ("memreserve", ",".join(["0x00000000"] * 4))):
        if r.get(key) != value:
            failures.append("%s=%s, expected %s" % (key, r.get(key), value))
    for table in ("memreserve", "boot_mmap", "cpu_mode"):
        if "table." + table not in r:
            failures.append("no %s table" % table)
    runtime = [v.split(",") for k, v in r.items() if k.startswith("runtime.") and k != "runtime.count"]
    if not runtime:
        failures.append("no runtime regions in the memory map")
    for region in runtime:
        if int(region[2], 16) == 0:
            failures.append("runtime region %s has no virtual address" % region)
    return failures


def load_options_event(command_line):
    """The TPM log's PCR 9 event of the load options as the demo kernel
    reports it: they are measured raw, UTF-16 with their terminating NUL."""
    digest = hashlib.sha256((command_line + "\0").encode("utf-16-le")).hexdigest()
    return "0x00000006,%s,0x8f3b22ed,LOADED_IMAGE::LoadOptions" % digest


# The property that only marked_tree's file has, in "/chosen", and how the
# demo kernel reports it.
TREE_MARK = ("kestu,usable-memory-range", ["0", "40000000", "0", "1000000"])
TREE_MARK_REPORTED = ("chosen.usable_memory_range", "0x0000000040000000,0x0000000001000000")


def marked_tree(workdir, cpu="cortex-a15", memory=1024, machine="virt"):
    """A device-tree file for a "dtb=" option: QEMU's own tree of the board
    with one property added that the firmware's tree lacks (TREE_MARK), so
    the kernel's report shows which tree it got. Returns the file's path."""
    path = os.path.join(workdir, "marked.dtb")
    r = kh.run_qemu(machine + ",dumpdtb=" + path, cpu, memory, semihosting=False, timeout=30)
    if r.status != 0 or not os.path.isfile(path):
        raise Failure("QEMU did not write its device tree (exit %s): %s" % (r.status, r.stderr[-2000:]))
    name, cells = TREE_MARK
    subprocess.run([kh.need_tool("fdtput"), "-t", "x", path, "/chosen", name] + cells, check=True)
    return path


def case_arguments(cases):
    """The command line of a table of firmware cases: `--list` prints the
    case names (CMake adds one test a case) and exits; otherwise returns the
    chosen case's name and the ARM build tree (--arm-build)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--arm-build")
    ap.add_argument("case", nargs="?")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    if a.list:
        print(";".join(cases))
        sys.exit(0)
    if a.case not in cases:
        ap.error("unknown case %r (--list names them)" % a.case)
    return a.case, a.arm_build


def run_case(cases, check, summary):
    """The main of a table of EDK2 cases: the case from the command line
    (case_arguments), its boot, check(result, run, expect) -> failures, and
    summary(name, result) -> the line a passing case prints. Exit status."""
    name, arm_build = case_arguments(cases)
    run, expect = cases[name]
    image = kh.need_file(os.path.join(kh.arm_build_dir(arm_build), "kestu.img"))
    try:
        result = boot(image, run)
    except Failure as e:
        print(e)
        return 1
    failures = check(result, run, expect)
    if failures:
        print(result.console[-6000:])
        print(result.semihosting[-4000:])
        print("\n".join(failures))
        return 1
    print(summary(name, result))
    return 0
