#!/usr/bin/python3
"""Boot cost of the image on the UEFI road, in executed instructions.

usage: uefi_boot_cost.py ARM_BUILD_DIR

Builds the image around the 8 MiB demo kernel and around the 64 KiB one
(tools/build_image.sh) and boots each under EDK2 (AAVMF32) on
qemu-system-arm -M virt -cpu cortex-a15 with -icount shift=0,sleep=off,
-append "console=ttyAMA0" and a 1 MiB ramdisk, through the firmware runner
of the tests (tests/firmware/uefi_boot.py).

The counting is done by a small QEMU plugin (bench/insn_marks_plugin.cpp,
built here with the host's C++ compiler and loaded with -plugin): it counts
the instructions executed inside the image's range (from its load address to
the end of its unpacking heap) and outside it, and at each step boundary
(mark) writes both counts. The marks are the calls of the boot sequence's
steps, found in the ELF's disassembly: from uefi_application_entry (the PE
entry point the firmware calls) through each step to the start-up code's
continuation, the decoder, and the kernel's first instruction. Within a step
of the stub, instructions outside the image are the firmware's: the services
the stub called and waits on, and the firmware's timer interrupts that came
while the step ran. The firmware puts the image at the same place on every
boot with the same options: a first boot without the plugin finds it (the
demo kernel reports it), and the counted boot must report the same.

Checks of the counting: the instructions of each step add up, block by
block, to the step's count (the script fails otherwise). On the boot-loader
road the plugin's count from reset to the kernel's entry agrees with the
generic timer's count that boot_cost.py reads (one tick per 16
instructions) to within one tick for the 8 MiB and the 64 KiB kernel (for
the 6 MiB default demo kernel it is 16 thousand lower, 0.002%); and the 8
MiB kernel's decoder step here agrees with boot_cost.py's decoder figure to
within about 100 instructions (boot_cost.py counts the memory routines the
decoder calls by a rule that comes close).

These are instructions under emulation, not cycles: QEMU has no cache or
timing model, and a firmware call's cost depends on the firmware's build.
"""
import bisect
import os
import re
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, 'tests', 'firmware'))
import uefi_boot  # noqa: E402
from uefi_boot import kh  # noqa: E402

CPU = 'cortex-a15'
MEMORY = 1024
APPEND = 'console=ttyAMA0'
RAMDISK = bytes((i * 7 + (i >> 8)) & 0xff for i in range(1 << 20))
ICOUNT = ['-icount', 'shift=0,sleep=off']

# The steps in the order the stub takes them. Each begins at a mark:
#   ('entry', F)        the first instruction of function F
#   ('call', F)         the (one) call of F
#   ('return', F)       the instruction after the (one) call of F
#   ('return_after', F, G) the instruction after the first call of F that
#                       follows the call of G in the same function
# The stub's own steps come first; the unpacking (the start-up code's
# continuation and the decoder) after them.
STUB_STEPS = [
    ('entry and command line', ('entry', 'uefi_application_entry')),
    ('kernel placement', ('call', 'reserve_kernel_region')),
    ('processor check', ('call', 'check_cpu_and_record_state')),
    ('graphics', ('return', 'check_cpu_and_record_state')),
    ('TPM log', ('call', 'collect_tpm_event_log')),
    ('initial ramdisk', ('call', 'load_initial_ramdisk')),
    ('seed', ('call', 'install_boot_seed')),
    ('runtime properties', ('return', 'install_boot_seed')),
    ('memreserve', ('return_after', 'find_configuration_table', 'install_boot_seed')),
    ('device tree', ('call', 'rebase_stack_guard_word')),
    ('exit from boot services', ('call', 'exit_boot_services_retry')),
    ('virtual map', ('call', 'hand_over_after_exit')),
    ('hand-over', ('call', 'record_cpu_state_at_handover')),
]
UNPACK_STEPS = [
    ('continuation before the decoder', ('entry', 'continue_boot_from_uefi')),
    ('decoder', ('call', 'decompress_payload')),
    ('cleans and kernel entry', ('return', 'decompress_payload')),
]
STEPS = STUB_STEPS + UNPACK_STEPS


class Code:
    """The image's disassembly: every instruction's address in order, with
    the function it lies in, and every direct call."""

    def __init__(self, elf):
        out = subprocess.run([kh.need_tool(kh.OBJDUMP), '-d', '-C', elf], check=True,
                             capture_output=True, text=True).stdout
        self.addresses = []
        self.calls = []  # (address, caller, callee)
        self.functions = {}  # name -> address
        self.starts = []  # (address, name) of every function, in address order
        function = None
        head = re.compile(r'^([0-9a-f]+) <(.+)>:$')
        insn = re.compile(r'^\s*([0-9a-f]+):\s+(?:[0-9a-f]{4,8} ?)+\s+(\S+)\s*(.*)$')
        for line in out.splitlines():
            m = head.match(line)
            if m:
                function = self.plain_name(m.group(2))
                self.functions.setdefault(function, int(m.group(1), 16))
                self.starts.append((int(m.group(1), 16), function))
                continue
            m = insn.match(line)
            if not m:
                continue
            address = int(m.group(1), 16)
            self.addresses.append(address)
            if m.group(2) in ('bl', 'blx'):
                target = re.search(r'<([^>+]+)>', m.group(3))
                if target:
                    self.calls.append((address, function, self.plain_name(target.group(1))))
        self.addresses.sort()
        self.starts.sort()

    @staticmethod
    def plain_name(name):
        """A demangled name without its parameters and clone suffix."""
        name = name.replace('(anonymous namespace)::', '')
        return name.split(' [clone')[0].split('(')[0]

    def next_after(self, address):
        i = self.addresses.index(address)
        return self.addresses[i + 1]

    def call_sites(self, callee):
        return [c for c in self.calls if c[2] == callee]

    def mark(self, how):
        """The image offset where a step begins."""
        kind, name = how[0], how[1]
        if kind == 'entry':
            if name not in self.functions:
                raise kh.Failure('the image has no function %s' % name)
            return self.functions[name]
        sites = self.call_sites(name)
        if kind == 'return_after':
            anchor = self.call_sites(how[2])
            if len(anchor) != 1:
                raise kh.Failure('expected one call of %s, found %d' % (how[2], len(anchor)))
            after, caller, _ = anchor[0]
            sites = [s for s in sites if s[1] == caller and s[0] > after][:1]
        if len(sites) != 1:
            raise kh.Failure('expected one call of %s, found %d' % (name, len(sites)))
        return sites[0][0] if kind == 'call' else self.next_after(sites[0][0])


def build_plugin(workdir):
    out = os.path.join(workdir, 'insn_marks_plugin.so')
    subprocess.run([kh.need_tool('c++'), '-O2', '-shared', '-fPIC', '-fvisibility=hidden', '-o', out,
                    os.path.join(TOP, 'bench', 'insn_marks_plugin.cpp')], check=True)
    return out


def boot(image, extra=()):
    run = uefi_boot.UefiRun(cpu=CPU, memory=MEMORY, append=APPEND, initrd=RAMDISK,
                            extra=ICOUNT + list(extra), timeout=600)
    r = uefi_boot.boot(image, run)
    if r.status != 0 or r.report.get('result') != 'pass':
        raise kh.Failure('the image did not boot to the kernel (exit %s)\n%s' %
                         (r.status, r.console[-3000:]))
    return r


def where(report):
    """The image's base and the kernel's entry, from the demo kernel's report."""
    return int(report['image'].split(',')[0], 16), int(report['load_address'], 16)


def measure(image, elf, plugin, workdir):
    """Per step: (name, instructions inside the image, outside it); and the
    instructions from reset to the uefi entry."""
    code = Code(elf)
    syms = kh.symbols(elf)
    offsets = [code.mark(how) for _, how in STEPS]
    base, kernel = where(boot(image).report)
    marks = [base + o for o in offsets] + [kernel]
    log = os.path.join(workdir, 'marks.txt')
    args = ['out=' + log, 'lo=%x' % base, 'hi=%x' % (base + syms['boot_heap_end'].address)]
    args += ['mark=%x' % m for m in marks]
    counted = boot(image, ['-plugin', plugin + ',' + ','.join(args)])
    if where(counted.report) != (base, kernel):
        raise kh.Failure('the counted boot put the image or the kernel elsewhere: %s, %s' %
                         (counted.report.get('image'), counted.report.get('load_address')))
    hits, blocks, pending = [], [], {}
    with open(log) as f:
        for line in f:
            field = line.split()
            if field[0] == 'block':
                address = int(field[1], 16) - base
                pending[address] = pending.get(address, 0) + int(field[2])
            elif field[0] == 'mark':
                hits.append(tuple(int(v) for v in field[1:]))
                blocks.append(pending)
                pending = {}
    order = [h[0] for h in hits]
    if order != list(range(len(marks))):
        names = [s for s, _ in STEPS] + ['kernel entry']
        raise kh.Failure('the steps did not run once each in order: %s' %
                         ', '.join(names[i] if i < len(names) else str(i) for i in order))
    steps = []
    for (name, _), a, b, ran in zip(STEPS, hits, hits[1:], blocks[1:]):
        functions = by_function(ran, code)
        if sum(functions.values()) != b[1] - a[1]:
            raise kh.Failure('step %s: the blocks add up to %d instructions, the count to %d' %
                             (name, sum(functions.values()), b[1] - a[1]))
        steps.append((name, b[1] - a[1], b[2] - a[2], functions))
    return steps, hits[0][1] + hits[0][2]


def by_function(ran, code):
    """Instructions by function, from instructions by block address."""
    addresses = [a for a, _ in code.starts]
    totals = {}
    for address, n in ran.items():
        i = bisect.bisect_right(addresses, address) - 1
        name = code.starts[i][1] if i >= 0 else '(the header page)'
        totals[name] = totals.get(name, 0) + n
    return totals


def share(part, whole):
    return 100.0 * part / whole if whole else 0.0


def print_table(label, unpacked, steps, before):
    stub = steps[:len(STUB_STEPS)]
    unpack = steps[len(STUB_STEPS):]
    own = sum(s[1] for s in stub)
    firmware = sum(s[2] for s in stub)
    unpacking = sum(s[1] + s[2] for s in unpack)
    whole = own + firmware + unpacking
    print()
    print('kernel %s (%d bytes)' % (label, unpacked))
    print('  %-42s %12s %12s %7s' % ('step', 'stub', 'firmware', '% boot'))
    for name, inside, outside, _ in stub:
        print('  %-42s %12d %12d %6.2f%%' % (name, inside, outside, share(inside + outside, whole)))
    print('  %-42s %12d %12d %6.2f%%' % ('stub steps, together', own, firmware,
                                          share(own + firmware, whole)))
    for name, inside, outside, _ in unpack:
        print('  %-42s %12d %12s %6.2f%%' % ('unpacking: ' + name, inside,
                                              outside if outside else '', share(inside + outside, whole)))
    print('  %-42s %12d %12s %6.2f%%' % ('unpacking, together', unpacking, '', share(unpacking, whole)))
    print('  %-42s %12d' % ('entry point to kernel entry', whole))
    print('    %-40s %12d %12s %6.2f%%' % ('the stub\'s own work', own, '', share(own, whole)))
    print('    %-40s %12s %12d %6.2f%%' % ('firmware services it waits on', '', firmware,
                                          share(firmware, whole)))
    print('    %-40s %12d %12s %6.2f%%' % ('unpacking', unpacking, '', share(unpacking, whole)))
    print('  %-42s %12d' % ('reset to the entry point (firmware)', before))
    print('  %-42s %12d  (the stub\'s own work: %.2f%% of it)' %
          ('reset to kernel entry', before + whole, share(own, before + whole)))
    print('  where the stub\'s own work goes (steps over 5% of it, their functions over 5% of the step):')
    for name, inside, _, functions in stub:
        if inside * 20 < own:
            continue
        top = sorted(functions.items(), key=lambda kv: -kv[1])
        shown = ', '.join('%s %d' % kv for kv in top[:4] if kv[1] * 20 >= inside)
        print('    %s: %s' % (name, shown))
    return share(own, whole)


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: uefi_boot_cost.py ARM_BUILD_DIR')
    arm_dir = kh.arm_build_dir(sys.argv[1])
    kernels = os.path.join(arm_dir, 'demo_kernel')
    results = []
    with tempfile.TemporaryDirectory(prefix='kestu_uefi_boot_cost.') as workdir:
        plugin = build_plugin(workdir)
        for label, kernel in (('8 MiB', 'demo_kernel_8m.bin'), ('64 KiB', 'demo_kernel_small.bin')):
            kernel = kh.need_file(os.path.join(kernels, kernel))
            image = os.path.join(workdir, 'kestu_%s.img' % label.split()[0])
            subprocess.run(['bash', os.path.join(TOP, 'tools', 'build_image.sh'), kernel, image, arm_dir],
                           check=True, stdout=subprocess.DEVNULL)
            try:
                steps, before = measure(image, image[:-4] + '.elf', plugin, workdir)
            except kh.Failure as e:
                sys.exit('uefi_boot_cost: %s' % e)
            results.append((label, os.path.getsize(kernel), steps, before))

    print('Boot cost on the UEFI road: EDK2 (AAVMF32) on qemu-system-arm -M virt -cpu %s -m %d,' %
          (CPU, MEMORY))
    print('-icount shift=0,sleep=off, -append "%s", a %d KiB ramdisk. Instructions executed under' %
          (APPEND, len(RAMDISK) // 1024))
    print('emulation, not cycles. "stub": inside the image; "firmware": outside it while the step ran')
    print('(the services the stub called, and the firmware\'s interrupts meanwhile).')
    goal = None
    for label, unpacked, steps, before in results:
        own = print_table(label, unpacked, steps, before)
        if goal is None:
            goal = own
    print()
    print('goal: the stub\'s own work under 2%% of an 8 MiB kernel\'s boot (entry point to kernel '
          'entry): %.2f%% (%s)' % (goal, 'met' if goal < 2 else 'NOT met'))


if __name__ == '__main__':
    main()
