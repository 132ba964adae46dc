#!/usr/bin/python3
"""Boots the image (KESTU_ARM_BUILD_DIR/kestu.img, the demo kernel as its
payload) under qemu-system-arm and checks the demo kernel's report.

usage: boot_test.py --list
       boot_test.py --arm-build DIR CASE [--keep]

Loaders:
  kernel  QEMU's own loader: -kernel puts the image 0x10000 above the start of
          RAM and enters it with r1 = the board's number, r2 = its device tree
          (or, on boards without one, a tag list).
  shim    a three-instruction boot loader of our own, run by -kernel: it enters
          the image, loaded with -device loader, with a machine number and a
          device tree of the test's choice. (QEMU rewrites the memory nodes of
          a -dtb tree; the shim passes the tree exactly as dtc made it.)
  uboot   U-Boot (Debian's u-boot-qemu) as -bios; the image is placed with
          -device loader (and cp.b when its place overlaps QEMU's tree at the
          start of RAM) and started with bootz.

Every case checks: exit status 0 through semihosting, r0 = 0, r1 and r2 as the
loader passed them, supervisor mode with IRQ and FIQ masked (or HYP mode with
HVBAR at the image's kernel_entry_hyp_vectors), MMU and data cache off, the
kernel at the expected RAM start + 0x8000, and its CRC.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'harness'))
import kestu_harness as kh  # noqa: E402
from kestu_harness import Failure  # noqa: E402

KERNEL_DEST_OFFSET = 0x8000
QEMU_KERNEL_OFFSET = 0x10000
RUN_TIMEOUT = 90

# (machine, cpu, memory in MiB)
VIRT = ('virt', 'cortex-a15', 512)
VIRT_A7 = ('virt', 'cortex-a7', 512)
VIRT_HYP = ('virt,virtualization=on', 'cortex-a15', 512)
VIRT_A7_HYP = ('virt,virtualization=on', 'cortex-a7', 512)
VEXPRESS = ('vexpress-a9', None, 128)
VERSATILE_A8 = ('versatilepb', 'cortex-a8', 128)
VERSATILE_A9 = ('versatilepb', 'cortex-a9', 128)
VERSATILE_R5 = ('versatilepb', 'cortex-r5', 128)

# Trees: a function of (case dir, machine) -> path of a .dtb.


def dtc(src_text, path):
    src = path + '.dts'
    with open(src, 'w') as f:
        f.write(src_text)
    subprocess.run(['dtc', '-q', '-I', 'dts', '-O', 'dtb', '-o', path, src], check=True)
    return path


def qemu_virt_dts(workdir, machine):
    """QEMU's own tree for this virt machine, as source."""
    dtb = os.path.join(workdir, 'qemu.dtb')
    board, cpu, memory = machine
    r = kh.run_qemu(board + ',dumpdtb=' + dtb, cpu, memory, semihosting=False, timeout=30)
    if r.status != 0 or not os.path.exists(dtb):
        raise Failure('QEMU did not dump its device tree (exit %s)\n%s' % (r.status, r.stderr[-2000:]))
    return subprocess.run(['dtc', '-q', '-I', 'dtb', '-O', 'dts', dtb], check=True,
                          capture_output=True, text=True).stdout


MEMORY_NODE = re.compile(r'\tmemory@[0-9a-f]+ \{.*?\n\t\};\n', re.S)


def virt_tree(memory=None, chosen=''):
    """QEMU's virt tree with its memory node replaced and /chosen extended."""
    def make(workdir, machine):
        dts = qemu_virt_dts(workdir, machine)
        if memory is not None:
            dts, n = MEMORY_NODE.subn(lambda m: memory, dts, count=1)
            assert n == 1, 'no memory node in QEMU\'s tree'
        if chosen:
            dts, n = re.subn(r'(\tchosen \{\n)', r'\1' + chosen, dts, count=1)
            assert n == 1, 'no /chosen in QEMU\'s tree'
        return dtc(dts, os.path.join(workdir, 'tree.dtb'))
    return make


def vexpress_tree(chosen=''):
    def make(workdir, machine):
        with open(os.path.join(HERE, 'vexpress-a9.dts')) as f:
            dts = f.read()
        dts = dts.replace('\t\t/* kestu: extra chosen properties */\n', chosen)
        return dtc(dts, os.path.join(workdir, 'tree.dtb'))
    return make


# name: loader, machine, expected RAM start, and the case's particulars.
CASES = {
    # QEMU's own loader on virt, supervisor and HYP mode, two cores.
    'virt_a15': dict(loader='kernel', machine=VIRT, ram=0x40000000),
    'virt_a15_hyp': dict(loader='kernel', machine=VIRT_HYP, ram=0x40000000, hyp=True),
    'virt_a7': dict(loader='kernel', machine=VIRT_A7, ram=0x40000000),
    'virt_a7_hyp': dict(loader='kernel', machine=VIRT_A7_HYP, ram=0x40000000, hyp=True),
    # Other boards and cores: no LPAE, RAM elsewhere, tag lists, an MPU core.
    'vexpress_a9_atags': dict(loader='kernel', machine=VEXPRESS, ram=0x60000000,
                              boot_data='atags'),
    'vexpress_a9_dtb': dict(loader='kernel', machine=VEXPRESS, ram=0x60000000,
                            tree=vexpress_tree()),
    'vexpress_a9_dtb_usable_range': dict(
        loader='kernel', machine=VEXPRESS, ram=0x62200000,
        tree=vexpress_tree('\t\tkestu,usable-memory-range = <0x62100000 0x2000000>;\n')),
    'versatilepb_a8': dict(loader='kernel', machine=VERSATILE_A8, ram=0, boot_data='atags'),
    'versatilepb_a9': dict(loader='kernel', machine=VERSATILE_A9, ram=0, boot_data='atags'),
    'versatilepb_r5': dict(loader='kernel', machine=VERSATILE_R5, ram=0, boot_data='atags'),
    # The RAM-start check on trees made for it.
    'virt_usable_range': dict(
        loader='kernel', machine=VIRT, ram=0x4a400000,
        tree=virt_tree(chosen='\t\tkestu,usable-memory-range = <0x00 0x4a300000 0x00 0x2000000>;\n')),
    'virt_banks_off_boundary': dict(
        loader='shim', machine=VIRT, ram=0x40400000, load=0x41000000,
        tree=virt_tree(memory='\tmemory@50100000 {\n\t\tdevice_type = "memory";\n'
                       '\t\treg = <0x00 0x50100000 0x00 0xff00000>;\n\t};\n'
                       '\tmemory@40300000 {\n\t\tdevice_type = "memory";\n'
                       '\t\treg = <0x00 0x40300000 0x00 0xfd00000>;\n\t};\n')),
    'virt_usable_memory': dict(
        loader='shim', machine=VIRT, ram=0x44200000, load=0x41000000,
        tree=virt_tree(memory='\tmemory@40000000 {\n\t\tdevice_type = "memory";\n'
                       '\t\treg = <0x00 0x40000000 0x00 0x20000000>;\n'
                       '\t\tkestu,usable-memory = <0x00 0x44100000 0x00 0x1000000>;\n\t};\n')),
    'virt_hyp_shim_usable_memory': dict(
        loader='shim', machine=VIRT_HYP, ram=0x44200000, load=0x44000000, hyp=True,
        tree=virt_tree(memory='\tmemory@40000000 {\n\t\tdevice_type = "memory";\n'
                       '\t\treg = <0x00 0x40000000 0x00 0x20000000>;\n'
                       '\t\tkestu,usable-memory = <0x00 0x44100000 0x00 0x1000000>;\n\t};\n')),
    # HYP mode without a copy: the image high in RAM, the kernel below it.
    'virt_hyp_shim_high': dict(loader='shim', machine=VIRT_HYP, ram=0x48000000, load=0x4c000000,
                               hyp=True, tree=virt_tree()),
    # U-Boot: at the start of RAM, at the kernel's own place, high in RAM;
    # with virtualization=on it runs, and starts the image, in HYP mode.
    'uboot_at_ram_start': dict(loader='uboot', machine=VIRT, ram=0x40000000, load=0x40000000),
    'uboot_at_kernel_place': dict(loader='uboot', machine=VIRT, ram=0x40000000, load=0x40008000),
    # High in RAM: the guess (its 128 MiB boundary, 0x48000000) lies in the
    # bank and stands; the kernel's end stays below the image: no copy.
    'uboot_hyp_at_ram_start': dict(loader='uboot', machine=VIRT_HYP, ram=0x40000000,
                                   load=0x40000000, hyp=True),
    'uboot_high': dict(loader='uboot', machine=VIRT, ram=0x48000000, load=0x4c000000),
    'uboot_hyp_high': dict(loader='uboot', machine=VIRT_HYP, ram=0x48000000, load=0x4c000000,
                           hyp=True),
}

# Cases of the demo kernel alone, booted directly: that it tells a broken
# kernel image from a good one, so that the boots above cannot pass by accident.
KERNEL_CASES = ('demo_kernel_detects_corruption',)

SHIM_MACHINE_NUMBER = 0x87654321
SHIM_TREE_ADDRESS = 0x4f000000
UBOOT_STAGING = 0x50000000
QEMU_DTB_AT_RAM_START = 0x100000  # -bios: QEMU's tree at the start of RAM


def board_ram_start(machine):
    board = machine[0].split(',')[0]
    return {'virt': 0x40000000, 'vexpress-a9': 0x60000000, 'versatilepb': 0}[board]


def shim_code(machine_number, tree, image):
    """mov r0, #0; ldr r1, =machine; ldr r2, =tree; ldr pc, =image"""
    return struct.pack('<8I',
                       0xe3a00000,        # mov r0, #0
                       0xe59f1004,        # ldr r1, [pc, #4]   (word at 0x10)
                       0xe59f2004,        # ldr r2, [pc, #4]   (word at 0x14)
                       0xe59ff004,        # ldr pc, [pc, #4]   (word at 0x18)
                       machine_number, tree, image, 0)


def run_plain(machine, extra):
    """A boot to the demo kernel's semihosting exit: (status, stdout, stderr)."""
    return kh.run_qemu(*machine, extra=extra, timeout=RUN_TIMEOUT)


UBOOT_FAILED = re.compile(r'resetting \.\.\.|data abort|undefined instruction|prefetch abort|'
                          r'ERROR')


def run_uboot(machine, extra, commands):
    """Runs U-Boot with its console on a pipe; stops its automatic boot and
    types each command at a prompt. A prompt after the last command means
    U-Boot refused the image (a bad magic word, say) and came back."""
    pending = list(commands)
    state = {'prompts': 0, 'interrupted': False}

    def respond(console):
        if not state['interrupted'] and 'Hit any key' in console:
            state['interrupted'] = True
            return b'\n'
        if not pending and (UBOOT_FAILED.search(console) or
                            console.count('=> ') > state['prompts']):
            time.sleep(0.5)  # let the rest of the message arrive
            raise Failure('U-Boot failed to start the image\n--- console:\n%s' % console[-3000:])
        if pending and console.count('=> ') > state['prompts']:
            state['prompts'] = console.count('=> ')
            return pending.pop(0).encode() + b'\n'
        return None

    return kh.run_qemu_console(*machine, extra=extra, respond=respond, timeout=RUN_TIMEOUT)


def reference_registers(args, machine, tree):
    """r1 and r2 as QEMU's -kernel loader passes them for this machine: the
    demo kernel booted directly, with the same tree, reports them."""
    extra = ['-kernel', kh.need_file(os.path.join(args.arm_build, 'demo_kernel',
                                                  'demo_kernel_small.bin'))]
    if tree:
        extra += ['-dtb', tree]
    rc, _, err = run_plain(machine, extra)
    report, _ = kh.demo_report(err)
    if rc != 0 or not report:
        raise Failure('reference boot of the demo kernel failed (exit %d)\n%s' % (rc, err[-2000:]))
    return int(report['r1'], 16), int(report['r2'], 16)


def run_corrupt_kernel(args, workdir):
    """One flipped bit deep in the demo kernel: its CRC check must fail, and
    so must its exit status."""
    kernel = kh.need_file(os.path.join(args.arm_build, 'demo_kernel', 'demo_kernel.bin'))
    data = bytearray(open(kernel, 'rb').read())
    data[len(data) * 3 // 4] ^= 0x10
    broken = os.path.join(workdir, 'broken.bin')
    with open(broken, 'wb') as f:
        f.write(data)
    rc, out, err = run_plain(VIRT, ['-kernel', broken])
    report, report_text = kh.demo_report(err)
    if report is None:
        raise Failure('no report from the demo kernel (exit %d)\n%s' % (rc, err[-3000:]))
    problems = kh.compare_report(report, {'crc': 'bad', 'result': 'fail'})
    if rc == 0:
        problems.append('QEMU exit status 0 for a failing kernel')
    if problems:
        raise Failure('\n'.join(problems) + '\n--- report:\n' + report_text)
    print(report_text)


def run_case(name, args, workdir):
    if name == 'demo_kernel_detects_corruption':
        return run_corrupt_kernel(args, workdir)
    case = CASES[name]
    build = kh.ImageBuild(args.arm_build)
    image = build.image
    unpacked = os.path.getsize(build.kernel)
    placement = kh.Placement(kh.symbols(build.elf), unpacked)
    machine = case['machine']
    tree = case['tree'](workdir, machine) if 'tree' in case else None
    loader = case['loader']

    if loader == 'kernel':
        load = board_ram_start(machine) + QEMU_KERNEL_OFFSET
        r1, r2 = reference_registers(args, machine, tree)
        rc, out, err = run_plain(machine, ['-kernel', image] + (['-dtb', tree] if tree else []))
    elif loader == 'shim':
        load = case['load']
        shim = os.path.join(workdir, 'shim.bin')
        with open(shim, 'wb') as f:
            f.write(shim_code(SHIM_MACHINE_NUMBER, SHIM_TREE_ADDRESS, load))
        r1, r2 = SHIM_MACHINE_NUMBER, SHIM_TREE_ADDRESS
        rc, out, err = run_plain(machine, ['-kernel', shim] + kh.loader_args(tree, SHIM_TREE_ADDRESS) +
                                 kh.loader_args(image, load))
    else:
        load = case['load']
        staged = load < board_ram_start(machine) + QEMU_DTB_AT_RAM_START
        put_at = UBOOT_STAGING if staged else load
        commands = []
        if staged:
            commands.append('cp.b 0x%x 0x%x 0x%x' % (put_at, load, os.path.getsize(image)))
        commands.append('bootz 0x%x - ${fdtcontroladdr}' % load)
        bios = kh.need_file(kh.UBOOT_BIN, 'install u-boot-qemu (tools/setup.sh)')
        rc, out, err = run_uboot(machine, ['-bios', bios] + kh.loader_args(image, put_at), commands)
        m = re.search(r'(?:Loading Device Tree to|Using Device Tree in place at) ([0-9a-f]+)', out)
        if not m:
            raise Failure('U-Boot did not start the image\n--- console:\n%s' % out[-3000:])
        r1, r2 = 0, int(m.group(1), 16)

    report, report_text = kh.demo_report(err)
    if report is None:
        raise Failure('no report from the demo kernel (exit %s)\n--- stderr:\n%s\n--- stdout:\n%s' %
                      (rc, err[-3000:], out[-3000:]))
    dest = case['ram'] + KERNEL_DEST_OFFSET
    expect = {
        'r0': 0, 'r1': r1, 'r2': r2,
        'mmu': '0', 'dcache': '0',
        'load_address': dest,
        'image_size': unpacked,
        'crc': 'ok',
        'boot_data': case.get('boot_data', 'fdt'),
        'result': 'pass',
    }
    if case.get('hyp'):
        expect.update({'mode': 'hyp', 'hyp_mmu': '0', 'hyp_dcache': '0',
                       'hvbar': placement.hyp_vectors(load, dest)})
    else:
        expect.update({'mode': 'svc', 'irq_masked': '1', 'fiq_masked': '1'})
    problems = kh.compare_report(report, expect)
    if rc != 0:
        problems.append('QEMU exit status %d (semihosting exit: 0 = pass)' % rc)
    if problems:
        raise Failure('\n'.join(problems) + '\n--- report:\n' + report_text)
    print(report_text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--arm-build', default='')
    ap.add_argument('--list', action='store_true')
    ap.add_argument('--keep', action='store_true', help='keep the work directory')
    ap.add_argument('case', nargs='?')
    args = ap.parse_args()
    if args.list:
        print(';'.join(list(CASES) + list(KERNEL_CASES)))
        return 0
    if args.case not in CASES and args.case not in KERNEL_CASES:
        ap.error('unknown case %r' % args.case)
    args.arm_build = kh.arm_build_dir(args.arm_build)
    workdir = tempfile.mkdtemp(prefix='kestu_boot_%s.' % args.case)
    try:
        run_case(args.case, args, workdir)
    except Failure as e:
        print('FAIL %s: %s' % (args.case, e))
        return 1
    finally:
        if args.keep:
            print('work directory:', workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    print('PASS', args.case)
    return 0


if __name__ == '__main__':
    sys.exit(main())
