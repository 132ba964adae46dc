#!/usr/bin/python3
"""Boots the image with the demo kernel under QEMU's virt board and shows what
the kernel reports about its start (one key=value line per fact).

usage: tools/demo.py ARM_BUILD_DIR [-M MACHINE] [-cpu CPU] [-m MEMORY] [QEMU options...]
  e.g. tools/demo.py build/arm -M virt,virtualization=on   (start in HYP mode)
The kernel's report goes to the board's UART (shown here) and to semihosting;
the kernel ends QEMU through semihosting: exit status 0 when its entry state
and its CRC are right.
"""
import os
import sys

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
    print("demo: booting %s (%d bytes) with qemu-system-arm %s -kernel" % (image, os.path.getsize(image), shown))
    sys.stdout.flush()
    try:
        r = kh.run_qemu(machine, cpu, memory, extra + ["-kernel", image], timeout=60, serial="stdio")
    except kh.Failure as e:
        print(e.result.stdout.replace("\r", ""), end="")
        print("demo: QEMU did not end within 60 s (the kernel never started)", file=sys.stderr)
        return 1
    print(r.stdout.replace("\r", ""), end="")
    if r.status == 0:
        print("demo: the kernel started and reports pass")
    else:
        print("demo: QEMU ended with status %d (the kernel reports fail, or never started)" % r.status,
              file=sys.stderr)
    return r.status


if __name__ == "__main__":
    sys.exit(main())
