#!/usr/bin/python3
"""Boots the image (KESTU_ARM_BUILD_DIR/kestu.img, the demo kernel as its
payload) under qemu-system-arm and checks the demo kernel's report.

usage: boot_test.py --arm-build DIR --list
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
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

KERNEL_DEST_OFFSET = 0x8000
QEMU_KERNEL_OFFSET = 0x10000
RUN_TIMEOUT = 90

VIRT = ['-M', 'virt', '-cpu', 'cortex-a15', '-m', '512']
VIRT_A7 = ['-M', 'virt', '-cpu', 'cortex-a7', '-m', '512']
VIRT_HYP = ['-M', 'virt,virtualization=on', '-cpu', 'cortex-a15', '-m', '512']
VIRT_A7_HYP = ['-M', 'virt,virtualization=on', '-cpu', 'cortex-a7', '-m', '512']
VEXPRESS = ['-M', 'vexpress-a9', '-m', '128']
VERSATILE = ['-M', 'versatilepb', '-m', '128']

# Trees: a function of (case dir, machine args) -> path of a .dtb.
HERE = os.path.dirname(os.path.abspath(__file__))


def dtc(src_text, path):
    src = path + '.dts'
    with open(src, 'w') as f:
        f.write(src_text)
    subprocess.run(['dtc', '-q', '-I', 'dts', '-O', 'dtb', '-o', path, src], check=True)
    return path


def qemu_virt_dts(workdir, machine):
    """QEMU's own tree for this virt machine, as source."""
    dtb = os.path.join(workdir, 'qemu.dtb')
    mach = list(machine)
    mach[1] = mach[1] + ',dumpdtb=' + dtb
    subprocess.run(['qemu-system-arm'] + mach + ['-display', 'none', '-nic', 'none'], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    'versatilepb_a8': dict(loader='kernel', machine=VERSATILE + ['-cpu', 'cortex-a8'], ram=0,
                           boot_data='atags'),
    'versatilepb_a9': dict(loader='kernel', machine=VERSATILE + ['-cpu', 'cortex-a9'], ram=0,
                           boot_data='atags'),
    'versatilepb_r5': dict(loader='kernel', machine=VERSATILE + ['-cpu', 'cortex-r5'], ram=0,
                           boot_data='atags'),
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
    board = machine[1].split(',')[0]
    return {'virt': 0x40000000, 'vexpress-a9': 0x60000000, 'versatilepb': 0}[board]


class Failure(Exception):
    pass


class Missing(Exception):
    """The ARM build has no image yet: the test is skipped, not failed."""


SKIPPED = 77


def symbols(elf):
    out = subprocess.run(['arm-none-eabi-nm', elf], check=True, capture_output=True,
                         text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def expected_hvbar(syms, load, dest, unpacked):
    """Where kernel_entry_hyp_vectors lies at the kernel entry: in the image as
    loaded, or in its copy above the kernel when the two would overlap."""
    vectors = syms['kernel_entry_hyp_vectors']
    stack_top = load + syms['boot_stack_top']
    r4 = dest
    exec_at = load + syms['check_overlap_and_relocate']
    if 'kestu_bss_end' in syms and exec_at < r4 < load + syms['kestu_bss_end'] + 0x103ff8:
        r4 |= 1  # caches deferred
    if r4 >= stack_top + 0x10000 + 0x4000 or r4 + unpacked <= load + syms['apply_load_offset']:
        return load + vectors
    copy = (r4 + unpacked + 0x900) & ~0xff
    return copy + vectors - (syms['check_overlap_and_relocate'] & ~31)


def shim_code(machine_number, tree, image):
    """mov r0, #0; ldr r1, =machine; ldr r2, =tree; ldr pc, =image"""
    return struct.pack('<8I',
                       0xe3a00000,        # mov r0, #0
                       0xe59f1004,        # ldr r1, [pc, #4]   (word at 0x10)
                       0xe59f2004,        # ldr r2, [pc, #4]   (word at 0x14)
                       0xe59ff004,        # ldr pc, [pc, #4]   (word at 0x18)
                       machine_number, tree, image, 0)


def qemu_base(machine):
    return (['qemu-system-arm'] + machine +
            ['-semihosting', '-display', 'none', '-monitor', 'none', '-nic', 'none',
             '-audiodev', 'none,id=snd0'])


def run_plain(cmd, timeout=RUN_TIMEOUT):
    try:
        p = subprocess.run(cmd + ['-serial', 'null'], capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure('QEMU did not finish within %d s: %s' % (timeout, ' '.join(cmd)))
    return p.returncode, p.stdout.decode(errors='replace'), p.stderr.decode(errors='replace')


def run_uboot(cmd, commands, timeout=RUN_TIMEOUT):
    """Runs U-Boot with its console on stdin/stdout; sends each command at a prompt."""
    p = subprocess.Popen(cmd + ['-serial', 'stdio'], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = b'', b''
    pending = list(commands)
    prompts_seen = 0
    interrupted = False
    deadline = time.time() + timeout
    streams = [p.stdout, p.stderr]
    while streams and time.time() < deadline:
        ready, _, _ = select.select(streams, [], [], 0.2)
        for s in ready:
            data = os.read(s.fileno(), 65536)
            if not data:
                streams.remove(s)
            elif s is p.stdout:
                out += data
            else:
                err += data
        if not interrupted and b'Hit any key' in out:
            p.stdin.write(b'\n')
            p.stdin.flush()
            interrupted = True
        if not pending and re.search(rb'resetting \.\.\.|data abort|undefined instruction|'
                                     rb'prefetch abort|Bad Linux ARM zImage|ERROR', out):
            time.sleep(0.5)  # let the rest of the message arrive
            p.kill()
            p.wait()
            raise Failure('U-Boot failed to start the image\n--- console:\n%s' %
                          out.decode(errors='replace')[-3000:])
        if pending and out.count(b'=> ') > prompts_seen:
            prompts_seen = out.count(b'=> ')
            p.stdin.write(pending.pop(0).encode() + b'\n')
            p.stdin.flush()
    try:
        p.wait(timeout=max(1, deadline - time.time()))
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise Failure('QEMU with U-Boot did not finish within %d s\n--- console:\n%s' %
                      (timeout, out.decode(errors='replace')[-3000:]))
    return p.returncode, out.decode(errors='replace'), err.decode(errors='replace')


def parse_report(text):
    """The key=value lines of the last complete report in `text`, as a dict
    and as text."""
    start = text.rfind('demo=begin')
    end = text.find('demo=end', start)
    if start < 0 or end < 0:
        return None, ''
    lines = [l.strip() for l in text[start:end].splitlines() if '=' in l]
    return dict(l.partition('=')[::2] for l in lines), '\n'.join(lines)


def reference_registers(args, machine, tree):
    """r1 and r2 as QEMU's -kernel loader passes them for this machine: the
    demo kernel booted directly, with the same tree, reports them."""
    cmd = qemu_base(machine) + ['-kernel', os.path.join(args.arm_build, 'demo_kernel',
                                                         'demo_kernel_small.bin')]
    if tree:
        cmd += ['-dtb', tree]
    rc, _, err = run_plain(cmd)
    report, _ = parse_report(err)
    if rc != 0 or not report:
        raise Failure('reference boot of the demo kernel failed (exit %d)\n%s' % (rc, err[-2000:]))
    return int(report['r1'], 16), int(report['r2'], 16)


def check(report, expect):
    problems = []
    for key, want in expect.items():
        got = report.get(key)
        if isinstance(want, int):
            ok = got is not None and int(got, 16) == want
            shown = '0x%08x' % want
        else:
            ok = got == want
            shown = want
        if not ok:
            problems.append('%s: got %s, want %s' % (key, got, shown))
    return problems


def run_corrupt_kernel(args, workdir):
    """One flipped bit deep in the demo kernel: its CRC check must fail, and
    so must its exit status."""
    kernel = os.path.join(args.arm_build, 'demo_kernel', 'demo_kernel.bin')
    if not os.path.exists(kernel):
        raise Missing(kernel)
    data = bytearray(open(kernel, 'rb').read())
    data[len(data) * 3 // 4] ^= 0x10
    broken = os.path.join(workdir, 'broken.bin')
    with open(broken, 'wb') as f:
        f.write(data)
    rc, out, err = run_plain(qemu_base(VIRT) + ['-kernel', broken])
    report, report_text = parse_report(err)
    if report is None:
        raise Failure('no report from the demo kernel (exit %d)\n%s' % (rc, err[-3000:]))
    problems = check(report, {'crc': 'bad', 'result': 'fail'})
    if rc == 0:
        problems.append('QEMU exit status 0 for a failing kernel')
    if problems:
        raise Failure('\n'.join(problems) + '\n--- report:\n' + report_text)
    print(report_text)


def run_case(name, args, workdir):
    if name == 'demo_kernel_detects_corruption':
        return run_corrupt_kernel(args, workdir)
    case = CASES[name]
    image = os.path.join(args.arm_build, 'kestu.img')
    elf = os.path.join(args.arm_build, 'kestu.elf')
    kernel = os.path.join(args.arm_build, 'demo_kernel', 'demo_kernel.bin')
    for path in (image, elf, kernel):
        if not os.path.exists(path):
            raise Missing(path)
    syms = symbols(elf)
    unpacked = os.path.getsize(kernel)
    machine = case['machine']
    tree = case['tree'](workdir, machine) if 'tree' in case else None
    cmd = qemu_base(machine)
    loader = case['loader']

    if loader == 'kernel':
        load = board_ram_start(machine) + QEMU_KERNEL_OFFSET
        r1, r2 = reference_registers(args, machine, tree)
        cmd += ['-kernel', image] + (['-dtb', tree] if tree else [])
        rc, out, err = run_plain(cmd)
    elif loader == 'shim':
        load = case['load']
        shim = os.path.join(workdir, 'shim.bin')
        with open(shim, 'wb') as f:
            f.write(shim_code(SHIM_MACHINE_NUMBER, SHIM_TREE_ADDRESS, load))
        r1, r2 = SHIM_MACHINE_NUMBER, SHIM_TREE_ADDRESS
        cmd += ['-kernel', shim,
                '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (tree, SHIM_TREE_ADDRESS),
                '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (image, load)]
        rc, out, err = run_plain(cmd)
    else:
        load = case['load']
        staged = load < board_ram_start(machine) + QEMU_DTB_AT_RAM_START
        put_at = UBOOT_STAGING if staged else load
        commands = []
        if staged:
            commands.append('cp.b 0x%x 0x%x 0x%x' % (put_at, load, os.path.getsize(image)))
        commands.append('bootz 0x%x - ${fdtcontroladdr}' % load)
        cmd += ['-bios', '/usr/lib/u-boot/qemu_arm/u-boot.bin',
                '-device', 'loader,file=%s,addr=0x%x,force-raw=on' % (image, put_at)]
        rc, out, err = run_uboot(cmd, commands)
        m = re.search(r'(?:Loading Device Tree to|Using Device Tree in place at) ([0-9a-f]+)', out)
        if not m:
            raise Failure('U-Boot did not start the image\n--- console:\n%s' % out[-3000:])
        r1, r2 = 0, int(m.group(1), 16)

    report, report_text = parse_report(err)
    if report is None:
        raise Failure('no report from the demo kernel (exit %d)\n--- stderr:\n%s\n--- stdout:\n%s' %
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
                       'hvbar': expected_hvbar(syms, load, dest, unpacked)})
    else:
        expect.update({'mode': 'svc', 'irq_masked': '1', 'fiq_masked': '1'})
    problems = check(report, expect)
    if rc != 0:
        problems.append('QEMU exit status %d (semihosting exit: 0 = pass)' % rc)
    if problems:
        raise Failure('\n'.join(problems) + '\n--- report:\n' + report_text)
    print(report_text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--arm-build', required=True)
    ap.add_argument('--list', action='store_true')
    ap.add_argument('--keep', action='store_true', help='keep the work directory')
    ap.add_argument('case', nargs='?')
    args = ap.parse_args()
    if args.list:
        print(';'.join(list(CASES) + list(KERNEL_CASES)))
        return 0
    if args.case not in CASES and args.case not in KERNEL_CASES:
        ap.error('unknown case %r' % args.case)
    workdir = tempfile.mkdtemp(prefix='kestu_boot_%s.' % args.case)
    try:
        run_case(args.case, args, workdir)
    except Failure as e:
        print('FAIL %s: %s' % (args.case, e))
        return 1
    except Missing as e:
        print('SKIP %s: no %s in the ARM build' % (args.case, e))
        return SKIPPED
    finally:
        if args.keep:
            print('work directory:', workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    print('PASS', args.case)
    return 0


if __name__ == '__main__':
    sys.exit(main())
