#!/usr/bin/python3
"""Shows the image's two roads under QEMU's virt board, each with what the
demo kernel reports about its start (one key=value line per fact) and a
one-line verdict:
  1. the direct boot: QEMU's loader enters the image at its first byte;
  2. the same image under UEFI firmware (EDK2, Debian's qemu-efi-arm),
     started as an EFI application with a command line and a ramdisk.

usage: tools/demo.py ARM_BUILD_DIR [-M MACHINE] [-cpu CPU] [-m MEMORY] [QEMU options...]
  e.g. tools/demo.py build/arm -M virt,virtualization=on   (start in HYP mode)
With options, only the direct boot runs, on that machine. The kernel's report
goes to the board's UART (shown here) and to semihosting; the kernel ends QEMU
through semihosting: exit status 0 when its entry state, its CRC and (under
UEFI) what it was handed are right.
"""
import os
import random
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
import kestu_harness as kh  # noqa: E402


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__.split("\n\n")[1].split("\n")[0])
    image = os.path.join(sys.argv[1], "kestu.img")
    if not os.path.isfile(image):
        sys.exit("demo: %s is not built (make arm builds it)" % image)
    machine, cpu, memory, extra = "virt", "cortex-a15", "512", []
    args = sys.argv[2:]
    both_roads = not args
    if args:
        cpu, memory = None, None  # the board's own unless given
    while args:
        opt = args.pop(0)
        if opt in ("-M", "-machine") and args:
            machine = args.pop(0)
        elif opt == "-cpu" and args:
            cpu = args.pop(0)
        elif opt == "-m" and args:
            memory = args.pop(0)
        else:
            extra.append(opt)
    shown = " ".join(["-M", machine] + (["-cpu", cpu] if cpu else []) + (["-m", memory] if memory else []) + extra)
    print("demo: 1. direct boot: %s (%d bytes) with qemu-system-arm %s -kernel"
          % (image, os.path.getsize(image), shown))
    sys.stdout.flush()
    try:
        r = kh.run_qemu(machine, cpu, memory, extra + ["-kernel", image], timeout=60, serial="stdio")
    except kh.Failure as e:
        print(e.result.stdout.replace("\r", ""), end="")
        print("demo: QEMU did not end within 60 s (the kernel never started)", file=sys.stderr)
        return 1
    print(r.stdout.replace("\r", ""), end="")
    if r.status == 0:
        print("demo: direct boot: the kernel started and reports pass")
    else:
        print("demo: direct boot: QEMU ended with status %d (the kernel reports fail, or never started)"
              % r.status, file=sys.stderr)
    if not both_roads:
        return r.status
    return max(r.status, uefi_road(image))


def uefi_road(image):
    """The same image as an EFI application under EDK2, with a command line
    and a ramdisk."""
    append = "console=ttyAMA0 root=/dev/ram0 demo=uefi"
    ramdisk = random.Random(1).randbytes(256 * 1024)
    print("\ndemo: 2. UEFI boot: the same image under EDK2 (%s), -append \"%s\", "
          "a 256 KiB -initrd (CRC-32 0x%08x)" % (kh.EDK2_CODE, append, zlib.crc32(ramdisk)))
    sys.stdout.flush()
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "initrd.img")
        with open(path, "wb") as f:
            f.write(ramdisk)
        try:
            r = kh.run_edk2(work, "cortex-a15", 1024,
                            ["-kernel", image, "-append", append, "-initrd", path], timeout=120)
        except kh.Failure as e:
            print(e)
            print("demo: UEFI boot: QEMU did not end within 120 s (the kernel never started)",
                  file=sys.stderr)
            return 1
    print("\n".join(l for l in r.stdout.split("\n") if l.strip()))
    # Without a UART in its tree, the kernel reports through semihosting only.
    if "demo=begin" not in r.stdout:
        print("\n".join(l for l in r.stderr.split("\n") if "=" in l))
    if r.status == 0:
        print("demo: UEFI boot: the firmware started the image, the stub handed over, "
              "the kernel reports pass")
    else:
        print("demo: UEFI boot: QEMU ended with status %d (the kernel reports fail, or never started)"
              % r.status, file=sys.stderr)
    return r.status


if __name__ == "__main__":
    sys.exit(main())
