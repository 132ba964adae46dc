#!/usr/bin/python3
"""Where the decoder's ARM build spends its work under qemu-arm: executed
instructions per output byte, per function and per source line (beside
liblzma's armhf build), or, with --time, qemu-arm's own time per function
and source line.

  arm_profile.py [--time] ARM_BUILD_DIR [arm|mixed|STREAM.xz [SIZE [LINES]]]

Makes SIZE bytes (default 256K; suffix K or M) of the benchmark's kind of
data (arm: ARM code, ARM branch filter + LZMA2 preset 6; mixed: text and
binary, preset 6; CRC-32 check), or takes the stream given (such as the
benchmark's own, build/bench/bench/streams/arm32.xz: its 32 MiB take about
ten minutes here), runs bench/xz_arm_bench and
bench/liblzma_arm_bench over it under qemu-arm with -d in_asm,exec,nochain
(every translation block is logged when it is made, with its instructions,
and each time it runs), and adds up the instructions of every block run.
Conditional instructions count whether they pass or not, as a single-step
count would. Each program decodes the stream RUNS times; the figures are per
byte of one run's output. LINES (default 25) is how many of our hottest
source lines are listed: by the caller's line (inlined code counted where it
was inlined), then by the innermost line.

Instructions are not time: qemu-arm's cost per instruction differs (a
flag-setting compare or a conditional instruction costs several of a plain
one), so fewer instructions need not be faster. --time answers that: it runs
our program once under `perf record -e cpu-clock` with qemu-arm logging each
block's translation (-d out_asm), maps every sample in translated
code back to the ARM instruction it was translated from, and prints the
share of all samples per function and per source line. The share includes
qemu-arm's start and the program's own final check of the output (one more
CRC-32 pass, a quarter of accumulate_crc32's share). It needs perf (Debian's
linux-perf) and takes a few seconds on the benchmark's streams.

The programs' own check of their output adds one more CRC-32 pass to the
instruction counts too (accumulate_crc32 and lzma_crc32 each show 4/3 of
what the decoder spends).
"""
import bisect
import collections
import lzma
import os
import re
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "unpack", "xz", "tests"))
sys.path.insert(0, os.path.join(TOP, "tests", "harness"))
import corpus  # noqa: E402
import kestu_harness as kh  # noqa: E402

RUNS = 3  # decodes per program run (RUNS in bench/arm/*.cpp)
KINDS = {"arm": (corpus.arm, ["--arm", "--lzma2=preset=6"]), "mixed": (corpus.mixed, ["-6"])}
INSN = re.compile(r"^0x([0-9a-f]+):")
TRACE = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")


def instruction_counts(program, feed):
    """Guest address -> times executed."""
    with tempfile.TemporaryFile() as stdin:
        stdin.write(feed)
        stdin.seek(0)
        proc = subprocess.Popen([kh.need_tool(kh.QEMU_USER), "-d", "in_asm,exec,nochain", program],
                                stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        blocks = {}       # block start -> its instruction addresses
        runs = collections.Counter()  # (block start, translation number) -> runs
        translation = collections.Counter()
        current = None
        for raw in proc.stderr:
            if raw.startswith(b"Trace"):
                m = TRACE.match(raw.decode())
                if m:
                    pc = int(m.group(1), 16)
                    runs[(pc, translation[pc])] += 1
                continue
            line = raw.decode(errors="replace")
            if line.startswith("IN:"):
                current = []
                continue
            m = INSN.match(line)
            if m and current is not None:
                current.append(int(m.group(1), 16))
            elif current:
                pc = current[0]
                translation[pc] += 1
                blocks[(pc, translation[pc])] = current
                current = None
        if current:
            translation[current[0]] += 1
            blocks[(current[0], translation[current[0]])] = current
        if proc.wait() != 0:
            raise kh.Failure("%s failed under qemu-arm" % program)
    counts = collections.Counter()
    for key, n in runs.items():
        for address in blocks.get(key, ()):
            counts[address] += n
    return counts, sum(runs.values())


def function_of(syms):
    """address -> name of the function symbol holding it."""
    starts = sorted((s.address & ~1, s.size, name) for name, s in syms.items() if s.size)

    def find(address):
        lo, hi = 0, len(starts)
        while lo < hi:
            mid = (lo + hi) // 2
            if starts[mid][0] <= address:
                lo = mid + 1
            else:
                hi = mid
        if lo and address < starts[lo - 1][0] + starts[lo - 1][1]:
            return starts[lo - 1][2]
        return "?"
    return find


def per_function(counts, syms):
    find = function_of(syms)
    total = collections.Counter()
    for address, n in counts.items():
        total[find(address)] += n
    return total


def source_lines(elf, addresses):
    """address -> (innermost file:line, outermost file:line)."""
    out = subprocess.run(["arm-none-eabi-addr2line", "-a", "-i", "-e", elf] + ["0x%x" % a for a in addresses],
                         stdout=subprocess.PIPE, check=True).stdout.decode().splitlines()
    result = {}
    chain = []
    address = None

    def close():
        if address is not None and chain:
            result[address] = (chain[0], chain[-1])
    for line in out:
        if line.startswith("0x"):
            close()
            address = int(line, 16)
            chain = []
        else:
            loc = line.split(" (discriminator")[0]
            chain.append(os.path.relpath(loc, TOP) if loc.startswith("/") else loc)
    close()
    return result


def source_text(location):
    """The source line at file:line, shortened."""
    path, _, number = location.rpartition(":")
    try:
        with open(os.path.join(TOP, path)) as fh:
            text = fh.read().splitlines()[int(number) - 1].strip()
    except (OSError, ValueError, IndexError):
        return ""
    return text if len(text) <= 60 else text[:57] + "..."


def time_profile(program, feed, shown):
    """Samples of qemu-arm's time, per function and per line of program."""
    with tempfile.TemporaryDirectory() as work:
        stdin_path = os.path.join(work, "stdin")
        with open(stdin_path, "wb") as fh:
            fh.write(feed)
        data, log = os.path.join(work, "perf.data"), os.path.join(work, "qemu.log")
        with open(stdin_path, "rb") as stdin:
            subprocess.run([kh.need_tool("perf"), "record", "-q", "-e", "cpu-clock", "-o", data, "--",
                            kh.need_tool(kh.QEMU_USER), "-d", "out_asm", "-D", log, program],
                           stdin=stdin, stdout=subprocess.DEVNULL, check=True)
        # Host address of each translated instruction -> the ARM address it
        # came from ("-- guest addr" lines head each one's host code).
        pairs = []
        guest = None
        with open(log, errors="replace") as fh:
            for line in fh:
                if line.startswith("  -- guest addr 0x"):
                    guest = int(line.split()[3], 16)
                elif line.startswith("OUT:"):
                    guest = None
                elif guest is not None and line.startswith("0x"):
                    pairs.append((int(line.split(":")[0], 16), guest))
        pairs.sort()
        hosts = [h for h, _ in pairs]
        samples = subprocess.run([kh.need_tool("perf"), "script", "-i", data, "-F", "ip"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=True).stdout.split()
    counts = collections.Counter()
    for word in samples:
        ip = int(word, 16)
        i = bisect.bisect_right(hosts, ip) - 1
        counts[pairs[i][1] if i >= 0 and ip - hosts[i] < 256 else None] += 1
    total = len(samples)
    outside = counts.pop(None, 0)
    print("%d samples; %.1f%% outside translated code (qemu-arm itself, the kernel)" % (total, 100 * outside / total))
    find = function_of(kh.symbols(program))
    funcs = collections.Counter()
    for address, n in counts.items():
        funcs[find(address)] += n
    for name, n in funcs.most_common(8):
        print("  %5.1f%%  %s" % (100 * n / total, name))
    lines = source_lines(program, sorted(counts))
    outer = collections.Counter()
    for address, n in counts.items():
        outer[lines.get(address, ("?", "?"))[1]] += n
    print("\nhottest source lines of the callers (inlined code counted where it was inlined):")
    for line, n in outer.most_common(shown):
        print("  %5.1f%%  %s  %s" % (100 * n / total, line, source_text(line)))


def main():
    args = sys.argv[1:]
    timed = bool(args) and args[0] == "--time"
    if timed:
        args = args[1:]
    if not args:
        print(__doc__)
        return 2
    arm_dir = args[0]
    kind = args[1] if len(args) > 1 else "arm"
    size = corpus.parse_size(args[2]) if len(args) > 2 else 256 << 10
    shown = int(args[3]) if len(args) > 3 else 25
    if kind in KINDS:
        make, opts = KINDS[kind]
        raw = make(size)
        stream = subprocess.run(["xz", "-c", "-T1", "--check=crc32"] + opts, input=raw, stdout=subprocess.PIPE,
                                check=True).stdout
    else:
        with open(kind, "rb") as fh:
            stream = fh.read()
        raw = lzma.decompress(stream)
        kind = os.path.basename(kind)
    feed = len(raw).to_bytes(4, "little") + stream
    per_byte = RUNS * len(raw)
    ours_elf = os.path.join(arm_dir, "bench", "xz_arm_bench")
    if timed:
        print("%s data, %d bytes -> %d compressed; share of qemu-arm's time, ours" % (kind, len(raw), len(stream)))
        time_profile(ours_elf, feed, shown)
        return 0
    print("%s data, %d bytes -> %d compressed; instructions per output byte (one run of %d)"
          % (kind, len(raw), len(stream), RUNS))
    for label, program in (("ours", ours_elf), ("liblzma", os.path.join(arm_dir, "bench", "liblzma_arm_bench"))):
        counts, block_runs = instruction_counts(program, feed)
        funcs = per_function(counts, kh.symbols(program))
        print("\n%s: %.1f instructions per byte in %.1f blocks (straight runs ended by a branch)"
              % (label, sum(counts.values()) / per_byte, block_runs / per_byte))
        for name, n in funcs.most_common(12):
            if n / per_byte >= 0.05:
                print("  %8.2f  %s" % (n / per_byte, name))
        if label == "ours":
            ours = counts
    lines = source_lines(ours_elf, sorted(ours))
    inner = collections.Counter()
    outer = collections.Counter()
    for address, n in ours.items():
        line = lines.get(address, ("?", "?"))
        inner[line] += n
        outer[line[1]] += n
    print("\nours, hottest source lines of the callers (inlined code counted where it was inlined):")
    for line, n in outer.most_common(shown):
        print("  %8.2f  %s  %s" % (n / per_byte, line, source_text(line)))
    print("\nours, hottest innermost source lines (<- the caller's line that inlined it):")
    for (line, caller), n in inner.most_common(shown):
        print("  %8.2f  %s%s  %s" % (n / per_byte, line, "" if caller == line else " <- " + caller,
                                    source_text(line)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
