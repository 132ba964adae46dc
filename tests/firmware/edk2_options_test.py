#!/usr/bin/python3
"""The EFI stub's graphics set-up and boot options under EDK2, with the whole
image and the demo kernel's report (demo_kernel/uefi_report.cpp,
demo_kernel/pci_report.cpp).

usage: edk2_options_test.py --arm-build DIR --list
       edk2_options_test.py --arm-build DIR CASE

Every case first passes the checks of edk2_boot_test.py (a sound start of
the kernel with its tables), then those of its row:
- display: QEMU's ramfb under EDK2 offers three modes, all
  PixelBlueGreenRedReserved8BitPerColor, with mode 1 (800x600) current at
  the start; the display-information table carries the mode the request
  chose, the colour layout of that format, the fixed fields, and a frame
  buffer that lies in the reserved region EDK2 keeps for it.
  EDK2's virtio-gpu offers a graphics output whose mode is PixelBltOnly,
  with no frame buffer: no display information then, and no message.
- list: "video=efifb:list" prints the mode list and waits for a key; a key
  typed on the serial line ends the wait at once, no key ends it after the
  10 seconds.
- stub_lines: exactly these "EFI stub: " lines, in this order.
- vamap: with a virtual map every runtime region gets a virtual address
  from 0x20000000, congruent to its physical one modulo 64 KiB, the first
  region (in map order) in the first 64 KiB frame from there, and the
  firmware converts the system table's pointer to its configuration tables;
  with "efi=novamap" every runtime region keeps virtual = physical and no
  pointer is converted (no SetVirtualAddressMap).
- pci: the functions' command registers at the kernel's entry. The machine
  has a virtio-rng on bus 0 and one behind a PCIe root port (bus 1). With
  "efi=disable_early_pci_dma" the root port (a PCI-to-PCI bridge) loses bus
  mastering, the device behind it is disconnected (its driver's stop turns
  its decoding and bus mastering off) and the device on bus 0 stays as the
  firmware left it; without the option all three keep bus mastering."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import edk2_boot_test  # noqa: E402
import uefi_boot  # noqa: E402

RAMDISK = edk2_boot_test.RAMDISK
RAMFB = ["-device", "ramfb"]
# A virtio-rng on bus 0 and one behind a root port, on bus 1.
PCI = ["-device", "virtio-rng-pci,addr=1",
       "-device", "pcie-root-port,id=rp1,chassis=1,addr=2",
       "-device", "virtio-rng-pci,bus=rp1"]
RNG_BUS0, ROOT_PORT, RNG_BUS1 = "pci.00:01.0", "pci.00:02.0", "pci.01:00.0"
PCI_BUS_MASTER = 0x4

PROMPT = "Press any key to continue (or wait 10 seconds)"
MODE_LIST = "\n".join([
    "Available graphics modes are 0-2",
    "  * = current mode",
    "  - = unusable mode",
    "Mode   0   : Resolution 640x480-bgr",
    "Mode   1 * : Resolution 800x600-bgr",
    "Mode   2   : Resolution 1024x768-bgr",
    "",
    PROMPT,
    ""])

BOOTING = "EFI stub: Booting Kestu Kernel..."
SVC = "EFI stub: Entering in SVC mode with MMU enabled"
INITRD = "EFI stub: Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path"
TREE = "EFI stub: Using DTB from configuration table"
EXIT = "EFI stub: Exiting boot services..."
# The one level-7 message: the kernel destination and the kept region's start.
DEBUG = re.compile(r"EFI stub: DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)$")


class KeyWait:
    """Watches the console for the key prompt and, with a key to type, types
    it once the prompt is there; keeps when the prompt appeared, when the key
    went and when the kernel's report began."""

    def __init__(self, key=None):
        self.key, self.prompt_at, self.key_at, self.kernel_at = key, None, None, None

    def __call__(self, text):
        now = time.time()
        text = uefi_boot.kh.strip_escapes(text)
        if self.prompt_at is None and PROMPT in text:
            self.prompt_at = now
        if self.prompt_at is not None and self.kernel_at is None and "demo=begin" in text:
            self.kernel_at = now
        if self.key and self.prompt_at is not None and self.key_at is None:
            self.key_at = now
            return self.key
        return None


def mode(width, height):
    return {"width": width, "height": height}


# name -> (UefiRun, what to expect)
CASES = {
    # The list with a key, the DEBUG level, a virtual map, PCI left running.
    "edk2_ramfb_list_key_debug": (
        uefi_boot.UefiRun(append="console=ttyAMA0 video=efifb:list efi=debug", initrd=RAMDISK,
                          extra=RAMFB + PCI, respond=KeyWait(b"\r")),
        {"display": mode(800, 600), "list": "key", "vamap": True, "pci": "running",
         "stub_lines": [BOOTING, DEBUG, SVC, INITRD, TREE, EXIT]}),
    # The list without a key, "quiet", no virtual map, PCI bus mastering
    # stopped, no ramdisk although the firmware offers one.
    "edk2_ramfb_list_wait_quiet_novamap": (
        uefi_boot.UefiRun(append="console=ttyAMA0 video=efifb:list quiet "
                                 "efi=novamap,disable_early_pci_dma noinitrd",
                          initrd=RAMDISK, extra=RAMFB + PCI, respond=KeyWait()),
        {"display": mode(800, 600), "list": "wait", "vamap": False, "pci": "stopped",
         "stub_lines": []}),
    # Mode requests: each sets the mode the kernel then finds.
    "edk2_ramfb_640x480": (
        uefi_boot.UefiRun(append="console=ttyAMA0 video=efifb:640x480", extra=RAMFB),
        {"display": mode(640, 480), "stub_lines": [BOOTING, SVC, TREE, EXIT]}),
    "edk2_ramfb_mode_2": (
        uefi_boot.UefiRun(append="console=ttyAMA0 video=efifb:mode=2", extra=RAMFB),
        {"display": mode(1024, 768), "stub_lines": [BOOTING, SVC, TREE, EXIT]}),
    "edk2_ramfb_auto": (
        uefi_boot.UefiRun(append="console=ttyAMA0 video=efifb:auto", extra=RAMFB),
        {"display": mode(1024, 768), "stub_lines": [BOOTING, SVC, TREE, EXIT]}),
    # The last request decides: 800x600, not mode 2.
    "edk2_ramfb_mode_2_then_800x600": (
        uefi_boot.UefiRun(append="console=ttyAMA0 video=efifb:mode=2 video=efifb:800x600",
                          extra=RAMFB),
        {"display": mode(800, 600), "stub_lines": [BOOTING, SVC, TREE, EXIT]}),
    # Refused requests keep the current mode, with their message.
    "edk2_ramfb_mode_3_invalid": (
        uefi_boot.UefiRun(append="console=ttyAMA0 video=efifb:mode=3", extra=RAMFB),
        {"display": mode(800, 600),
         "stub_lines": [BOOTING, SVC, "EFI stub: ERROR: Requested mode is invalid", TREE, EXIT]}),
    "edk2_ramfb_no_rgb_mode": (
        uefi_boot.UefiRun(append="console=ttyAMA0 video=efifb:1024x768-rgb", extra=RAMFB),
        {"display": mode(800, 600),
         "stub_lines": [BOOTING, SVC, "EFI stub: ERROR: Couldn't find requested mode", TREE,
                        EXIT]}),
    # A graphics output without a frame buffer.
    "edk2_virtio_gpu_blt_only": (
        uefi_boot.UefiRun(append="console=ttyAMA0 video=efifb:auto",
                          extra=["-device", "virtio-gpu-pci"]),
        {"display": None, "stub_lines": [BOOTING, SVC, TREE, EXIT]}),
}


def check_display(r, want, failures):
    if want is None:
        if "table.display" in r:
            failures.append("display information without a frame buffer: %s" % r.get("display"))
        return
    width, height = want["width"], want["height"]
    fields = r.get("display", "").split(",")
    if "table.display" not in r or len(fields) != 5:
        failures.append("no display information: %s" % r.get("display"))
        return
    line = width * 4
    shown = "%dx%d,32,%s,0x%08x,%d" % (width, height, fields[2], line * height, line)
    if r["display"] != shown:
        failures.append("display=%s, expected %s" % (r["display"], shown))
    for key, value in (("display.colours", "8/16,8/8,8/0,8/24"), ("display.kind", "0x00000070"),
                       ("display.capabilities", "0x00000001"), ("display.fixed_fields", "ok"),
                       ("display.fb_in_region", "1")):
        if r.get(key) != value:
            failures.append("%s=%s, expected %s" % (key, r.get(key), value))
    region = r.get("display.fb_region", "").split(",")
    if len(region) != 3 or region[0] != "0":
        failures.append("frame buffer in region %s, expected EDK2's reserved memory (type 0)"
                        % r.get("display.fb_region"))


def check_list(result, expect, wait, failures):
    console = result.console
    if console.count(MODE_LIST) != 1:
        start = console.find("Available graphics modes")
        failures.append("the mode list is not on the console once, as expected:\n%s"
                        % console[start:start + 400])
    if wait.prompt_at is None or wait.kernel_at is None:
        failures.append("no key prompt, or no kernel after it")
        return
    waited = wait.kernel_at - wait.prompt_at
    if expect == "key":
        after_key = wait.kernel_at - wait.key_at
        print("key wait: the kernel began %.1f s after the key" % after_key)
        if after_key > 5:
            failures.append("the boot went on %.1f s after the key, not at once" % after_key)
    else:
        print("key wait: the kernel began %.1f s after the prompt, without a key" % waited)
        if waited < 8:
            failures.append("the boot went on %.1f s after the prompt: it did not wait the "
                            "10 seconds" % waited)


def check_stub_lines(result, want, failures):
    got = result.stub_lines()
    r = result.report
    match = len(got) == len(want)
    for line, expected in zip(got, want):
        if hasattr(expected, "match"):
            m = expected.match(line)
            # The kernel destination and the start of the region kept for it.
            region = r.get("kernel.region", ",").split(",")[0]
            match = match and m is not None and int(m.group(1), 16) == int(r["load_address"], 16) \
                and int(m.group(2), 16) == int(region or "0", 16)
        else:
            match = match and line == expected
    if not match:
        failures.append("stub messages:\n  %s\nexpected:\n  %s"
                        % ("\n  ".join(got),
                           "\n  ".join(getattr(w, "pattern", w) for w in want)))


def check_vamap(r, vamap, failures):
    runtime = [v.split(",") for k, v in r.items()
               if k.startswith("runtime.") and k != "runtime.count"]
    for region in runtime:
        physical, virtual = int(region[1], 16), int(region[2], 16)
        if not vamap and virtual != physical:
            failures.append("runtime region %s: virtual != physical under novamap" % region)
        if vamap and (virtual < 0x20000000 or (virtual - physical) % 0x10000):
            failures.append("runtime region %s: no virtual address from 0x20000000 congruent "
                            "modulo 64 KiB" % region)
    # The layout starts at 0x20000000 itself: the first region in map order
    # keeps only its offset inside its 64 KiB frame.
    if vamap and runtime:
        physical, virtual = int(runtime[0][1], 16), int(runtime[0][2], 16)
        if virtual != 0x20000000 + physical % 0x10000:
            failures.append("first runtime region %s: virtual address not 0x20000000 plus its "
                            "offset in its 64 KiB frame" % runtime[0])
    pointer = "virtual" if vamap else "physical"
    if r.get("systab.config_pointer") != pointer:
        failures.append("systab.config_pointer=%s, expected %s (SetVirtualAddressMap %s)"
                        % (r.get("systab.config_pointer"), pointer,
                           "called" if vamap else "not called"))


def check_pci(r, state, failures):
    def command(key, class_code):
        fields = r.get(key, "").split(",")
        if len(fields) != 4 or fields[2] != class_code:
            failures.append("%s=%s: not the expected function of class %s"
                            % (key, r.get(key), class_code))
            return 0
        return int(fields[3], 16)

    stopped = state == "stopped"
    for key, class_code, master in ((RNG_BUS0, "0x00ff", True),
                                    (ROOT_PORT, "0x0604", not stopped),
                                    (RNG_BUS1, "0x00ff", not stopped)):
        value = command(key, class_code)
        if bool(value & PCI_BUS_MASTER) != master:
            failures.append("%s command 0x%04x: bus mastering %s, expected %s"
                            % (key, value, "on" if value & PCI_BUS_MASTER else "off",
                               "on" if master else "off"))
    if stopped and command(RNG_BUS1, "0x00ff") != 0:
        failures.append("%s: the device behind the bridge still decodes (%s): not disconnected"
                        % (RNG_BUS1, r.get(RNG_BUS1)))


def check(result, run, expect):
    failures = edk2_boot_test.check(result, run, {})
    r = result.report
    if "display" in expect:
        check_display(r, expect["display"], failures)
    if "list" in expect:
        check_list(result, expect["list"], run.respond, failures)
    elif "Available graphics modes" in result.console:
        failures.append("a mode list without \"video=efifb:list\"")
    check_stub_lines(result, expect["stub_lines"], failures)
    if "vamap" in expect:
        check_vamap(r, expect["vamap"], failures)
    if "pci" in expect:
        check_pci(r, expect["pci"], failures)
    return failures


def main():
    return uefi_boot.run_case(CASES, check, lambda name, result: "%s: booted to the kernel; display %s"
                              % (name, result.report.get("display")))

if __name__ == "__main__":
    sys.exit(main())
