#!/usr/bin/python3
"""Boot cost of the image in executed instructions, and the wrapper's size.

usage: boot_cost.py ARM_BUILD_DIR

Builds the image around the 8 MiB demo kernel and around the 64 KiB one
(tools/build_image.sh), boots each under qemu-system-arm -M virt with
-icount shift=0,sleep=off: guest time then advances by exactly one virtual
nanosecond per executed instruction and by nothing else (with sleep=on it
also runs on while QEMU starts up), and the generic timer (62.5 MHz) ticks once every
16 instructions. The demo kernel reads the count first thing at entry, so
count x 16 is the number of instructions from reset to the kernel's first
instruction (16 instructions resolution).

The part outside the decoder is counted in a second run that logs
every translation block executed outside the decoder's code (QEMU's
-d exec,in_asm,nochain with -dfilter): the loader stub, the entry, the
RAM-start check with libfdt, the page table and cache switches, the copy,
the address fix-up, the clear, the cleans and the kernel entry. Memory and
string routines count as outside while the decoder is not running and as
decoder while it is. (Checked against a log of every block: the two ways of
counting agree to within 0.1%.)
"""
import os
import re
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, 'tests', 'harness'))
import kestu_harness as kh  # noqa: E402

MACHINE = ('virt', 'cortex-a15', 512)
RAM_START = 0x40000000
QEMU_KERNEL_OFFSET = 0x10000
KERNEL_DEST = RAM_START + 0x8000
INSTRUCTIONS_PER_TICK = 16  # 1 GHz of instructions / 62.5 MHz counter

LIB_ROUTINES = {'memcpy', 'memmove', 'memset', 'memcmp', 'memchr', 'strlen', 'strnlen',
                'strcmp', 'strncmp', 'strrchr', 'strstr'}


def symbols(elf):
    """(address, size, name) of every function and object with a size, sorted,
    and name -> address of every symbol."""
    every = kh.symbol_table(elf)
    table = [(a, s, n) for a, s, _, n in every if s]
    named = {n: a for a, _, _, n in every}
    return table, named


def region_of(name, addr, named):
    """Which part of the boot a routine belongs to."""
    if addr < named['startup_code_end']:
        if name in ('boot_entry', 'prepare_hyp_mode', 'hyp_call_handler',
                    'request_hyp_vector_base', 'hyp_trap_vectors', 'replace_got_word'):
            return 'entry and mode switch'
        if name == 'check_overlap_and_relocate':
            return 'overlap test and copy'
        if name == 'apply_load_offset':
            return 'address fix-up'
        if name == 'decompress_and_enter_kernel':
            return 'clear, unpack call, kernel entry'
        if name.startswith('clean_caches') or name == 'run_cache_operation':
            return 'cache cleans'
        if name.startswith(('enable_caches', 'build_section_page_table', 'mmu_enable')):
            return 'page table and caches on'
        if name.startswith('disable_caches'):
            return 'caches off'
        if name in ('jump_to_kernel', 'kernel_entry_hyp_vectors', 'hyp_mmu_off_and_jump'):
            return 'clear, unpack call, kernel entry'
        return 'other start-up code'
    if name in ('find_ram_start_in_device_tree', '_Z12cells_to_u64PKvm',
                '_Z15root_cell_countPKvPKc') or name.startswith('fdt_') or name == '__stack_chk_fail':
        return 'RAM-start check (with libfdt)'
    if name in LIB_ROUTINES or 'copy_forward' in name:
        return 'memory and string routines'
    return None  # the decoder


def build_image(kernel, out, arm_dir):
    subprocess.run(['bash', os.path.join(TOP, 'tools', 'build_image.sh'), kernel, out, arm_dir],
                   check=True, stdout=subprocess.DEVNULL)
    return out, out[:-4] + '.elf'


def qemu(image, extra=()):
    try:
        r = kh.run_qemu(*MACHINE, extra=['-icount', 'shift=0,sleep=off', '-kernel', image] + list(extra),
                        timeout=1200)
    except kh.Failure as e:
        sys.exit('boot_cost: %s' % e)
    report = kh.report_lines(r.stderr)
    if r.status != 0 or report.get('result') != 'pass':
        sys.exit('boot_cost: the image did not boot (exit %d)\n%s' % (r.status, r.stderr[-2000:]))
    return report


def outside_decoder(image, elf, unpacked, workdir):
    """Instructions executed outside the decoder, by part of the boot."""
    table, named = symbols(elf)
    load = RAM_START + QEMU_KERNEL_OFFSET
    moved = kh.Placement(kh.symbols(elf), unpacked).copy_displacement(load, KERNEL_DEST)
    code_end = named['image_rodata_start']
    routines = [(a, s, n) for a, s, n in table if a < code_end and s]
    bases = [load] + ([load + moved] if moved else [])
    ranges = ['0x%x..0x%x' % (RAM_START, RAM_START + 0xff)]  # QEMU's loader stub
    entry_mark = named['decompress_payload']
    for base in bases:
        ranges.append('0x%x..0x%x' % (base + 0x1000, base + named['startup_code_end'] - 1))
        ranges.append('0x%x..0x%x' % (base + entry_mark, base + entry_mark + 3))
        for a, s, n in routines:
            if a >= named['startup_code_end'] and region_of(n, a, named):
                ranges.append('0x%x..0x%x' % (base + a, base + a + s - 1))
    log = os.path.join(workdir, 'exec.log')
    qemu(image, ['-d', 'exec,in_asm,nochain', '-dfilter', ','.join(ranges), '-D', log])

    # The code runs from the loaded image until the self-copy restarts in the
    # copy, and from the copy after that. The two may overlap when the copy
    # moves only a little (a small kernel), so each address is read against
    # the image the processor is running at that time.
    restart_in_copy = load + moved + named['check_overlap_and_relocate'] if moved else None
    running = [load]

    def locate(pc):
        if pc == restart_in_copy:
            running[0] = load + moved
        off = pc - running[0]
        for a, s, n in routines:
            if a <= off < a + s:
                return a, n
        if 0x1000 <= off < named['startup_code_end']:
            return off, 'other start-up code'
        return None, None

    lengths = {}
    parts = {}
    in_decoder = False
    current, count = None, 0
    trace = re.compile(r'^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/')
    with open(log) as f:
        for line in f:
            if line.startswith('IN:'):
                current, count = None, 0
                continue
            m = re.match(r'^0x([0-9a-f]+):\s+[0-9a-f]+\s', line)
            if m:
                if current is None:
                    current = int(m.group(1), 16)
                count += 1
                lengths[current] = count
                continue
            m = trace.match(line)
            if not m:
                continue
            pc = int(m.group(1), 16)
            n = lengths.get(pc, 1)
            if RAM_START <= pc < RAM_START + 0x100:
                parts['loader stub (QEMU)'] = parts.get('loader stub (QEMU)', 0) + n
                continue
            a, name = locate(pc)
            if name is None:
                continue
            if a == entry_mark:
                in_decoder = True
                continue
            region = region_of(name, a, named) if name != 'other start-up code' else name
            if a < named['startup_code_end']:
                in_decoder = False
            if in_decoder:
                continue  # a memory routine the decoder called
            parts[region] = parts.get(region, 0) + n
    return parts, moved


def payload_size(elf):
    _, named = symbols(elf)
    return named['payload_end'] - named['kernel_payload']


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: boot_cost.py ARM_BUILD_DIR')
    arm_dir = os.path.abspath(sys.argv[1])
    kernels = os.path.join(arm_dir, 'demo_kernel')
    with tempfile.TemporaryDirectory(prefix='kestu_boot_cost.') as workdir:
        results = {}
        for label, kernel in (('8 MiB', 'demo_kernel_8m.bin'), ('64 KiB', 'demo_kernel_small.bin')):
            kernel = os.path.join(kernels, kernel)
            image, elf = build_image(kernel, os.path.join(workdir, 'kestu_%s.img' % label[:-4].strip()),
                                     arm_dir)
            unpacked = os.path.getsize(kernel)
            report = qemu(image)
            total = int(report['counter'], 16) * INSTRUCTIONS_PER_TICK
            parts, moved = outside_decoder(image, elf, unpacked, workdir)
            results[label] = (unpacked, os.path.getsize(image), payload_size(elf), total, parts, moved)

    print('Boot cost under qemu-system-arm -M %s -cpu %s -m %d, -icount shift=0,sleep=off '
          '(1 instruction = 1 ns),' % MACHINE)
    print('image loaded by QEMU at 0x%x, kernel at 0x%x.' % (RAM_START + QEMU_KERNEL_OFFSET, KERNEL_DEST))
    for label, (unpacked, image_size, payload, total, parts, moved) in results.items():
        outside = sum(parts.values())
        print()
        print('kernel %s (%d bytes), image %d bytes, payload %d bytes (%.1f%% of the kernel)%s' %
              (label, unpacked, image_size, payload, 100.0 * payload / unpacked,
               ', image copies itself' if moved else ''))
        print('  instructions from reset to kernel entry  %12d  (+-16)' % total)
        print('  instructions per unpacked byte           %12.2f' % (total / unpacked))
        print('  outside the decoder                      %12d  (%.2f%% of the total)' %
              (outside, 100.0 * outside / total))
        for region, n in sorted(parts.items(), key=lambda kv: -kv[1]):
            print('    %-38s %12d' % (region, n))
        print('  decoder (the rest)                       %12d' % (total - outside))
        print('  wrapper: image size minus payload        %12d bytes' % (image_size - payload))
    goal = results['8 MiB']
    share = 100.0 * sum(goal[4].values()) / goal[3]
    print()
    print('goal: outside the decoder under 5%% for an 8 MiB kernel: %.2f%% (%s)' %
          (share, 'met' if share < 5 else 'NOT met'))


if __name__ == '__main__':
    main()
