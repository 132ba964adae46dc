"""The one home of whole-image tests: QEMU command lines and runs with their
limits, the QEMU monitor and gdb, firmware pieces (EDK2 flash, FAT folders,
partitioned disk images, swtpm, U-Boot as UEFI firmware, Secure Boot keys
and their enrollment on EDK2), symbols from the ELF, and a reporter that
names every failed check.

Scripts import it after putting this folder on sys.path:

    sys.path.insert(0, os.path.join(TOP, "tests", "harness"))
    import kestu_harness as kh

A missing tool, build tree or file is a failed test with a message saying
what is missing, never a skipped one.
"""
import collections
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

QEMU_SYSTEM = "qemu-system-arm"
QEMU_USER = "qemu-arm"
NM = "arm-none-eabi-nm"
OBJDUMP = "arm-none-eabi-objdump"
GDB = "gdb-multiarch"

# Debian's EDK2 for 32-bit ARM (qemu-efi-arm) and U-Boot (u-boot-qemu).
EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"


class Failure(Exception):
    """A test cannot go on: the message says why."""


# ---------------------------------------------------------------- the reporter

class Reporter:
    """Collects checks; finish() prints every failed one by name and exits
    with 1 if any failed, 0 otherwise."""

    def __init__(self, name):
        self.name = name
        self.failed = []
        self.passed = 0

    def check(self, what, ok, detail=""):
        """Records one check; returns ok."""
        if ok:
            self.passed += 1
        else:
            self.failed.append(what + (": " + detail if detail else ""))
        return ok

    def equal(self, what, got, want):
        """got == want; ints are shown in hex."""
        def shown(v):
            return hex(v) if isinstance(v, int) and not isinstance(v, bool) else repr(v)
        return self.check(what, got == want, "got %s, want %s" % (shown(got), shown(want)))

    def fail(self, what, detail=""):
        return self.check(what, False, detail)

    def finish(self, summary=""):
        for f in self.failed:
            print("FAIL %s: %s" % (self.name, f))
        if self.failed:
            print("%s: %d of %d checks failed" % (self.name, len(self.failed),
                                                   len(self.failed) + self.passed))
            sys.exit(1)
        print("PASS %s%s" % (self.name, ": " + summary if summary else ""))
        sys.exit(0)


def run_checked(name, body):
    """Runs body() and ends the process: 0 when it returns, 1 with the message
    when it raises Failure."""
    try:
        body()
    except Failure as e:
        print("FAIL %s: %s" % (name, e))
        sys.exit(1)
    sys.exit(0)


def die(message):
    """Ends a test that cannot run: a failure with the reason."""
    print("FAIL: " + message)
    sys.exit(1)


# ---------------------------------------------------------------- what a test needs

def need_tool(name):
    """The path of a program; fails the test when it is not installed."""
    path = shutil.which(name)
    if not path:
        die("%s is not installed (tools/setup.sh installs what the tests use)" % name)
    return path


def need_file(path, hint="build the image tree first (make arm)"):
    if not os.path.isfile(path):
        die("missing %s: %s" % (path, hint))
    return path


def arm_build_dir(path):
    """The image build tree the test was given (KESTU_ARM_BUILD_DIR)."""
    if not path:
        die("no ARM build tree given: configure the host build with "
            "-DKESTU_ARM_BUILD_DIR=<image build tree> (the Makefile does)")
    if not os.path.isdir(path):
        die("the ARM build tree %s does not exist: build it first (make arm)" % path)
    return os.path.abspath(path)


def arm_dir_from_argv():
    """The ARM build tree as the script's first argument."""
    return arm_build_dir(sys.argv[1] if len(sys.argv) > 1 else "")


class ImageBuild:
    """Paths of the ARM build tree's image, its ELF and the demo kernels."""

    def __init__(self, arm_dir):
        self.dir = arm_build_dir(arm_dir)
        self.image = os.path.join(self.dir, "kestu.img")
        self.elf = os.path.join(self.dir, "kestu.elf")
        self.kernel = os.path.join(self.dir, "demo_kernel", "demo_kernel.bin")
        self.kernel_small = os.path.join(self.dir, "demo_kernel", "demo_kernel_small.bin")
        self.kernel_8m = os.path.join(self.dir, "demo_kernel", "demo_kernel_8m.bin")
        for p in (self.image, self.elf, self.kernel):
            need_file(p)


# ---------------------------------------------------------------- the ELF

Symbol = collections.namedtuple("Symbol", "address size")


def symbol_table(elf):
    """Every symbol of the ELF as (address, size, kind, name), in address
    order; size 0 for symbols without one."""
    out = subprocess.run([need_tool(NM), "-n", "-S", elf], check=True,
                         capture_output=True, text=True).stdout
    table = []
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4:
            table.append((int(f[0], 16), int(f[1], 16), f[2], f[3]))
        elif len(f) == 3:
            table.append((int(f[0], 16), 0, f[1], f[2]))
    return table


def symbols(elf):
    """name -> Symbol(address, size). Where a name occurs more than once, its
    entry with a size wins."""
    named = {}
    for address, size, _, name in symbol_table(elf):
        if name not in named or (size and not named[name].size):
            named[name] = Symbol(address, size)
    return named


class Placement:
    """Where the start-up code puts its self-copy and when it defers the
    caches, from the facts the image's link publishes (absolute symbols)."""

    def __init__(self, syms, kernel_size):
        def get(name):
            if name not in syms:
                raise Failure("the image's ELF has no symbol %s" % name)
            return syms[name].address
        self.copy_slack = get("kestu_copy_slack")
        self.deferred_cache_span = get("kestu_deferred_cache_span")
        self.vectors = get("kernel_entry_hyp_vectors")
        self.copy_source = get("check_overlap_and_relocate") & ~31
        self.exec_start = get("check_overlap_and_relocate")
        self.fixup = get("apply_load_offset")
        self.bss_end = get("kestu_bss_end")
        self.stack_top = get("boot_stack_top")
        self.kernel_size = kernel_size

    def copy_destination(self, kernel_dest):
        """Where the self-copy's start (copy_source) lands."""
        return (kernel_dest + self.kernel_size + self.copy_slack) & ~0xff

    def copy_displacement(self, load, kernel_dest):
        """How far the image moves when it copies itself away from the kernel
        it unpacks; 0 when it runs where it was loaded."""
        r4 = kernel_dest
        if load + self.exec_start < r4 < load + self.bss_end + self.deferred_cache_span:
            r4 |= 1  # the caches are deferred
        # the heap (64 KiB) and the page table (16 KiB) above the stack
        if r4 >= load + self.stack_top + 0x10000 + 0x4000 or r4 + self.kernel_size <= load + self.fixup:
            return 0
        return ((r4 + self.kernel_size + self.copy_slack) & ~0xff) - (load + self.copy_source)

    def hyp_vectors(self, load, kernel_dest):
        """Where kernel_entry_hyp_vectors lies at the kernel's entry."""
        return load + self.copy_displacement(load, kernel_dest) + self.vectors


def find_in_disassembly(elf, function, pattern, what):
    """The match of the multi-line regular expression in the function's
    disassembly; fails the test when there is none."""
    dis = subprocess.run([need_tool(OBJDUMP), "-d", "--disassemble=" + function, elf],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(pattern, dis, re.M)
    if not m:
        die("no %s in %s" % (what, function))
    return m


# ---------------------------------------------------------------- QEMU

# Control sequences (ESC [ with parameter bytes 0x30-0x3f, as EDK2's "ESC [=3h"),
# character-set selections and the few single-character escapes (U-Boot also
# saves and restores the cursor: ESC 7, ESC 8).
ESCAPE = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b[()][A-Za-z0-9]|\x1b[=>c78]")


def strip_escapes(text):
    """Console text without terminal escape codes and carriage returns."""
    return ESCAPE.sub("", text).replace("\r", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def qemu_command(machine="virt", cpu=None, memory=None, extra=(), semihosting=True,
                 serial="null", monitor="none"):
    """The qemu-system-arm command line. machine is the -M value (with its
    options); serial and monitor are QEMU's -serial and -monitor values. No
    display, no network card (and so no network option ROM), no sound."""
    cmd = [need_tool(QEMU_SYSTEM), "-M", machine]
    if cpu:
        cmd += ["-cpu", cpu]
    if memory:
        cmd += ["-m", str(memory)]
    cmd += ["-display", "none", "-nic", "none", "-audiodev", "none,id=snd0",
            "-serial", serial, "-monitor", monitor]
    if semihosting:
        cmd += ["-semihosting"]
    return cmd + list(extra)


QemuResult = collections.namedtuple("QemuResult", "status stdout stderr")


def run_qemu(machine="virt", cpu=None, memory=None, extra=(), timeout=90, semihosting=True,
             serial="null", stdin=subprocess.DEVNULL):
    """Runs QEMU to its end (a semihosting exit, or -no-reboot's stop);
    Failure after timeout seconds. With serial="stdio" the serial console is
    the result's stdout; semihosting output goes to stderr."""
    cmd = qemu_command(machine, cpu, memory, extra, semihosting, serial)
    try:
        p = subprocess.run(cmd, capture_output=True, timeout=timeout, stdin=stdin)
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace")
        err = (e.stderr or b"").decode(errors="replace")
        failure = Failure("QEMU did not finish within %d s: %s\n--- output:\n%s" %
                          (timeout, " ".join(cmd), (out + err)[-3000:]))
        failure.result = QemuResult(None, out, err)
        raise failure
    return QemuResult(p.returncode, p.stdout.decode(errors="replace"),
                      p.stderr.decode(errors="replace"))


def run_qemu_console(machine="virt", cpu=None, memory=None, extra=(), respond=None, timeout=90,
                     semihosting=True, until=None):
    """Runs QEMU with its serial console on a pipe. After each piece of output
    respond(console text so far) may return bytes to type, or raise Failure.
    Returns a QemuResult (stdout: the console) when QEMU ends, or when the
    regular expression until matches the console without escape codes: QEMU
    is then stopped and the status is None. Failure after timeout seconds,
    with the console's end."""
    cmd = qemu_command(machine, cpu, memory, extra, semihosting, serial="stdio")
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = b"", b""
    deadline = time.time() + timeout
    streams = [p.stdout, p.stderr]
    try:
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
            if until and ready and re.search(until, strip_escapes(out.decode(errors="replace"))):
                time.sleep(0.3)  # the rest of the line
                p.kill()
                p.wait()
                rest = p.stdout.read(), p.stderr.read()
                return QemuResult(None, (out + rest[0]).decode(errors="replace"),
                                  (err + rest[1]).decode(errors="replace"))
            if respond and ready and p.poll() is None:
                reply = respond(out.decode(errors="replace"))
                if reply:
                    p.stdin.write(reply)
                    p.stdin.flush()
        p.wait(timeout=max(1, deadline - time.time()))
    except subprocess.TimeoutExpired:
        raise Failure("QEMU did not finish within %d s\n--- console:\n%s" %
                      (timeout, out.decode(errors="replace")[-3000:]))
    except BrokenPipeError:
        p.wait(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return QemuResult(p.returncode, out.decode(errors="replace"), err.decode(errors="replace"))


class Qemu:
    """A QEMU running in the background, with its monitor on a socket and,
    with gdb=True, stopped at reset with its gdb stub listening. Use as a
    context manager; output() is what it wrote (stdout and stderr) so far."""

    def __init__(self, machine="virt", cpu=None, memory=None, extra=(), gdb=False,
                 semihosting=True, serial="null"):
        self.work = tempfile.mkdtemp(prefix="kestu_qemu.")
        self.monitor_path = os.path.join(self.work, "monitor.sock")
        self.gdb_port = free_port() if gdb else None
        extra = list(extra)
        if gdb:
            extra = ["-gdb", "tcp:127.0.0.1:%d" % self.gdb_port, "-S"] + extra
        self.cmd = qemu_command(machine, cpu, memory, extra, semihosting, serial,
                                monitor="unix:%s,server=on,wait=off" % self.monitor_path)
        self._log = open(os.path.join(self.work, "qemu.log"), "w+b")
        self.process = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT)
        self._monitor = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout):
        """Waits for QEMU's end; False when it still runs after timeout."""
        try:
            self.process.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        if self._monitor:
            self._monitor.close()
            self._monitor = None
        self._log.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def output(self):
        self._log.flush()
        with open(self._log.name, "rb") as f:
            return f.read().decode(errors="replace")

    def monitor(self, command, until="(qemu)", timeout=5):
        """Sends one monitor command; returns the monitor's answer."""
        if self._monitor is None:
            deadline = time.time() + 10
            while not os.path.exists(self.monitor_path):
                if time.time() > deadline or not self.running():
                    raise Failure("QEMU's monitor did not come up\n" + self.output()[-2000:])
                time.sleep(0.05)
            self._monitor = socket.socket(socket.AF_UNIX)
            self._monitor.settimeout(0.5)
            self._monitor.connect(self.monitor_path)
            self._read_monitor("(qemu)", timeout)  # the greeting
        self._monitor.sendall((command + "\n").encode())
        return strip_escapes(self._read_monitor(until, timeout))

    def _read_monitor(self, until, timeout):
        data = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                chunk = self._monitor.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            data += chunk
            if until.encode() in data.split(b"\n", 1)[-1]:
                break
        return data.decode(errors="replace")

    def registers(self):
        """The general registers from the monitor: {"R00": value, ... "R15": value}."""
        text = self.monitor("info registers", until="PSR=")
        return {k: int(v, 16) for k, v in re.findall(r"\b(R\d\d)=([0-9a-f]{8})", text)}

    def gdb(self, script, elf=None, timeout=60):
        """Runs gdb-multiarch in batch mode, connected to the stub, with the
        script (a list of commands); returns gdb's output."""
        if self.gdb_port is None:
            raise Failure("QEMU was started without its gdb stub")
        deadline = time.time() + 10
        while True:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.gdb_port)) == 0:
                    break
            if time.time() > deadline or not self.running():
                raise Failure("QEMU's gdb stub did not come up\n" + self.output()[-2000:])
            time.sleep(0.1)
        path = os.path.join(self.work, "script.gdb")
        with open(path, "w") as f:
            f.write("set pagination off\nset confirm off\nset remotetimeout 20\n")
            if elf:
                f.write("file %s\n" % elf)
            f.write("target remote 127.0.0.1:%d\n" % self.gdb_port)
            f.write("\n".join(script) + "\n")
        try:
            g = subprocess.run([need_tool(GDB), "-nx", "-batch", "-x", path],
                               capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("gdb did not finish within %d s" % timeout)
        return g.stdout + g.stderr


def run_gdb(machine, cpu, memory, extra, script, elf=None, timeout=60):
    """Starts QEMU stopped with its gdb stub, runs the gdb script, lets QEMU
    run to its end (or timeout); returns (gdb's output, QEMU's output)."""
    with Qemu(machine, cpu, memory, extra, gdb=True) as q:
        out = q.gdb(script, elf, timeout)
        q.wait(timeout)
        return out, q.output()


def stack_guard_slot(image_bytes, syms):
    """The link-time address of __stack_chk_guard and the offset of the one
    got_table word that holds it; dies when there is not exactly one."""
    guard = syms["__stack_chk_guard"][0]
    got, got_end = syms["got_table"][0], syms["got_table_end"][0]
    slots = [got + 4 * i for i in range((got_end - got) // 4)
             if struct.unpack_from("<I", image_bytes, got + 4 * i)[0] == guard]
    if len(slots) != 1:
        die("expected one got_table word for __stack_chk_guard, found %d" % len(slots))
    return guard, slots[0]


def stack_guard_watch(entry, call, stop, magic, slot, guard_link, guard_run, unpatch,
                      limit=20000):
    """gdb commands that watch the stack guard through the image's libfdt
    calls made before the address fix-up. At entry they print magic= (the
    word at the image's magic) and slot_before= (the guard's got_table word
    at slot); at call, slot_at_call=; with unpatch they then put the guard's
    link-time address back into that word, as if the code had not rebased
    it; from call to stop they count the reads of the guard at guard_run
    (runtime_reads=N) and report any at guard_link ("link-time guard
    read"); at stop, slot_after=. Parse the output with stack_guard_verdict."""
    return """
hbreak *0x{entry:x}
continue
printf "magic=%08x\\n", *(unsigned int *)0x{magic:x}
printf "slot_before=%08x\\n", *(unsigned int *)0x{slot:x}
delete
hbreak *0x{call:x}
continue
printf "slot_at_call=%08x\\n", *(unsigned int *)0x{slot:x}
{unpatch}
delete
rwatch *(unsigned int *)0x{guard_link:x}
rwatch *(unsigned int *)0x{guard_run:x}
hbreak *0x{stop:x}
python
import gdb
hits = []
def on_stop(event):
    if isinstance(event, gdb.BreakpointEvent):
        hits.append(event.breakpoints[0].location or event.breakpoints[0].expression)
gdb.events.stop.connect(on_stop)
reads = 0
for _ in range({limit}):
    hits.clear()
    gdb.execute("continue", to_string=True)
    pc = int(gdb.parse_and_eval("$pc")) & 0xffffffff
    what = hits[0] if hits else ""
    if "0x{guard_link:x}" in what:
        print("link-time guard read at pc=%08x" % pc)
        break
    if "0x{guard_run:x}" in what:
        reads += 1
        continue
    if pc == 0x{stop:x}:
        print("runtime_reads=%d" % reads)
        break
    print("unexpected stop at pc=%08x (%s)" % (pc, what))
    break
end
printf "slot_after=%08x\\n", *(unsigned int *)0x{slot:x}
kill
""".format(entry=entry, call=call, stop=stop, magic=magic, slot=slot, guard_link=guard_link,
           guard_run=guard_run, limit=limit,
           unpatch="set *(unsigned int *)0x%x = 0x%x" % (slot, guard_link) if unpatch else ""
           ).strip().split("\n")


def stack_guard_verdict(out, control, guard_link, guard_run, where, stop_what):
    """The failures of a stack_guard_watch run (out) and its unpatched control
    run, and the count of run-time reads (or None)."""
    failures = []
    if "magic=016f2818" not in out:
        failures.append("the image is not where the test put it")
    if "slot_before=%08x" % guard_link not in out:
        failures.append("got_table word not at its link-time value at the start")
    if "slot_at_call=%08x" % guard_run not in out:
        failures.append("got_table word not at the guard's run-time address %s" % where)
    if "link-time guard read" in out:
        failures.append("something read the guard through an unrebased address")
    reads = re.search(r"runtime_reads=(\d+)", out)
    if not reads or int(reads.group(1)) < 2:
        failures.append("libfdt did not read the guard at its run-time address")
    if "slot_after=%08x" % guard_link not in out:
        failures.append("got_table word not back at its link-time value %s" % stop_what)
    if "link-time guard read" not in control:
        failures.append("control: an unrebased got_table word went unnoticed")
    return failures, (int(reads.group(1)) if reads else None)


def run_qemu_user(binary, stdin_bytes=b"", timeout=120):
    """A static ARM program of raw system calls under qemu-arm's user mode;
    the CompletedProcess."""
    try:
        return subprocess.run([need_tool(QEMU_USER), binary], input=stdin_bytes,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("%s under qemu-arm did not finish within %d s" % (binary, timeout))


def loader_args(path, address, start=False):
    """QEMU's generic loader: the file's bytes at address, and with start the
    first processor's program counter there."""
    args = ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (path, address)]
    if start:
        args += ["-device", "loader,addr=0x%x,cpu-num=0" % address]
    return args


# ---------------------------------------------------------------- firmware

def edk2_flash_args(workdir, store=None):
    """EDK2's two flash devices: its code read-only, and a fresh copy of the
    variable store in workdir (a reused store keeps an old boot order), or
    a copy of store (one with keys enrolled, say), which stays as it was."""
    vars_copy = os.path.join(workdir, "AAVMF32_VARS.fd")
    shutil.copyfile(store or need_file(EDK2_VARS, "install qemu-efi-arm (tools/setup.sh)"),
                    vars_copy)
    need_file(EDK2_CODE, "install qemu-efi-arm (tools/setup.sh)")
    return ["-drive", "if=pflash,format=raw,readonly=on,file=" + EDK2_CODE,
            "-drive", "if=pflash,format=raw,file=" + vars_copy]


def run_edk2(workdir, cpu="cortex-a15", memory=1024, extra=(), timeout=120, machine="virt",
             store=None, respond=None):
    """One boot under EDK2 (a fresh variable store in workdir, or a copy of
    store, e.g. one with Secure Boot keys enrolled) with the serial console
    on stdout and semihosting on stderr, both without terminal escape codes;
    -no-reboot, so a failed start that resets the board ends the run.
    With respond, the console is a pipe that respond(console text so far)
    may type into (see run_qemu_console). A QemuResult; Failure after
    timeout seconds."""
    args = edk2_flash_args(workdir, store) + ["-no-reboot"] + list(extra)
    try:
        if respond:
            r = run_qemu_console(machine, cpu, memory, args, respond=respond, timeout=timeout)
        else:
            r = run_qemu(machine, cpu, memory, args, timeout=timeout, serial="stdio")
    except Failure as e:
        e.args = (strip_escapes(e.args[0]),)
        raise
    return QemuResult(r.status, strip_escapes(r.stdout), strip_escapes(r.stderr))


def fat_folder_args(folder, interface="virtio"):
    """A folder as a FAT disk (QEMU's vvfat), e.g. an EFI system partition
    holding EFI/BOOT/BOOTARM.EFI."""
    return ["-drive", "file=fat:rw:%s,format=raw,if=%s" % (folder, interface)]


def efi_system_folder(workdir, app, others=None, name="esp"):
    """A folder with app as EFI/BOOT/BOOTARM.EFI, the removable-media path
    that firmware boots by default, and others {path in the folder: host
    file}."""
    esp = os.path.join(workdir, name)
    os.makedirs(os.path.join(esp, "EFI", "BOOT"), exist_ok=True)
    shutil.copyfile(app, os.path.join(esp, "EFI", "BOOT", "BOOTARM.EFI"))
    for target, host in (others or {}).items():
        os.makedirs(os.path.dirname(os.path.join(esp, target)), exist_ok=True)
        shutil.copyfile(need_file(host), os.path.join(esp, target))
    return esp


class Swtpm:
    """A software TPM 2.0 for one run; args() are QEMU's options for it."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "tpm")
        os.makedirs(self.dir, exist_ok=True)
        self.sock = os.path.join(self.dir, "sock")
        self.log = open(os.path.join(self.dir, "swtpm.log"), "w")
        self.process = subprocess.Popen(
            [need_tool("swtpm"), "socket", "--tpm2", "--tpmstate", "dir=" + self.dir,
             "--ctrl", "type=unixio,path=" + self.sock, "--flags", "startup-clear"],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while not os.path.exists(self.sock):
            if time.time() > deadline or self.process.poll() is not None:
                self.close()
                raise Failure("swtpm did not start")
            time.sleep(0.05)

    def args(self):
        return ["-chardev", "socket,id=chrtpm,path=" + self.sock,
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- disks

def disk_image(workdir, files, table="gpt", size_mib=40, name="disk.img"):
    """A disk image with one partition (type EFI system, from 1 MiB to the
    end) holding a FAT file system with files, a dict of path on the volume
    ("EFI/BOOT/BOOTARM.EFI") -> host file. table is "gpt" or "dos" (MBR).
    Made with sfdisk, mkfs.vfat and mtools; returns the image's path."""
    if table not in ("gpt", "dos"):
        raise ValueError("partition table %r" % table)
    disk = os.path.join(workdir, name)
    part = disk + ".part"
    start = 2048  # sectors: 1 MiB
    sectors = size_mib * 2048
    # GPT keeps 33 sectors at the end for its backup copy.
    part_sectors = sectors - start - (34 if table == "gpt" else 0)
    with open(disk, "wb") as f:
        f.truncate(sectors * 512)
    kind = "U" if table == "gpt" else "ef"  # sfdisk's names for the EFI system type
    subprocess.run([need_tool("sfdisk"), "-q", disk], check=True, text=True,
                   input="label: %s\nstart=%d, size=%d, type=%s\n" % (table, start, part_sectors,
                                                                      kind),
                   stdout=subprocess.DEVNULL)
    if os.path.exists(part):
        os.unlink(part)
    subprocess.run([need_tool("mkfs.vfat"), "-C", "-n", "KESTU", part, str(part_sectors // 2)],
                   check=True, stdout=subprocess.DEVNULL)
    folders = set()
    for path in files:
        parts = path.strip("/").split("/")
        for i in range(1, len(parts)):
            folders.add("/".join(parts[:i]))
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    for folder in sorted(folders, key=len):
        subprocess.run([need_tool("mmd"), "-i", part, "::/" + folder], check=True, env=env)
    for path, host in sorted(files.items()):
        subprocess.run([need_tool("mcopy"), "-i", part, need_file(host), "::/" + path.strip("/")],
                       check=True, env=env)
    with open(part, "rb") as src, open(disk, "r+b") as dst:
        dst.seek(start * 512)
        shutil.copyfileobj(src, dst, 1 << 20)
    os.unlink(part)
    return disk


def disk_args(disk, ident="disk0"):
    """The disk image as a virtio-blk-pci device."""
    return ["-drive", "file=%s,format=raw,if=none,id=%s" % (disk, ident),
            "-device", "virtio-blk-pci,drive=%s" % ident]


# ---------------------------------------------------------------- U-Boot as UEFI firmware

# Where an application is put for U-Boot's bootefi from memory: in RAM, clear
# of QEMU's tree at its start, of U-Boot's load addresses (kernel_addr_r
# 0x40400000, ramdisk_addr_r 0x44000000) and of U-Boot itself at RAM's end.
UBOOT_STAGING = 0x48000000

# U-Boot's prompt, its countdown, and what it prints when it gives up on an
# application or on itself.
UBOOT_PROMPT = "=> "
UBOOT_COUNTDOWN = "Hit any key to stop autoboot"
UBOOT_TROUBLE = (r"resetting \.\.\.|data abort|undefined instruction|prefetch abort|"
                 r"Application failed|EFI LOAD FAILED|Unknown command")
# Its EFI layer could not start the TPM: the TPM's first answer came later
# than U-Boot waits, as happens on a loaded host.
UBOOT_TPM_START_FAILED = "TPM startup failed"


def uboot_args():
    """U-Boot as the machine's firmware (-bios)."""
    return ["-bios", need_file(UBOOT_BIN, "install u-boot-qemu (tools/setup.sh)")]


def bootefi_from_memory(app, address=UBOOT_STAGING, fdt="${fdtcontroladdr}"):
    """QEMU options and U-Boot commands that start app from RAM: QEMU puts
    the file at address; bootefi is told its size (nothing loaded it, so
    U-Boot knows none) and hands over U-Boot's own device tree."""
    return (loader_args(need_file(app), address),
            ["bootefi 0x%x:0x%x %s" % (address, os.path.getsize(app), fdt)])


def bootefi_from_disk(path="/EFI/BOOT/BOOTARM.EFI", partition="0:1", address=0x40400000,
                      fdt="${fdtcontroladdr}"):
    """U-Boot commands that load path from the virtio disk's partition and
    start it: the loaded image then names that volume as its device."""
    return ["pci enum", "virtio scan", "load virtio %s 0x%x %s" % (partition, address, path),
            "bootefi 0x%x %s" % (address, fdt)]


def load_options_command(text):
    """The U-Boot command that makes text the load options of the next
    application bootefi starts (U-Boot's bootargs variable)."""
    return "setenv bootargs '%s'" % text.replace("'", "")


def run_uboot(machine="virt", cpu="cortex-a15", memory=512, extra=(), commands=None,
              until=None, timeout=90, semihosting=False):
    """Runs U-Boot (-bios) on the machine, with -no-reboot. With commands, stops
    its countdown and types one command at each prompt; without, lets it
    boot on its own (its distro boot finds EFI/BOOT/BOOTARM.EFI on a disk).
    Ends when QEMU ends (an application that powers off, a kernel's
    semihosting exit), when until matches, when U-Boot reports trouble, or
    when it is back at its prompt after the last command (the application
    returned): then the status is None. Returns a QemuResult."""
    pending = list(commands or [])
    state = {"interrupted": commands is None, "prompts": 0}

    def respond(text):
        if not state["interrupted"] and UBOOT_COUNTDOWN in text:
            state["interrupted"] = True
            return b"\n"
        prompts = text.count(UBOOT_PROMPT)
        if pending and prompts > state["prompts"]:
            state["prompts"] = prompts
            return pending.pop(0).encode() + b"\n"
        return None

    stop = "(%s)" % UBOOT_TROUBLE
    if until:
        stop += "|(%s)" % until
    if commands:
        stop += r"|%s[^\n]*\n(?:.*\n)*?%s$" % (re.escape(commands[-1]), re.escape(UBOOT_PROMPT))
    return run_qemu_console(machine, cpu, memory, uboot_args() + ["-no-reboot"] + list(extra),
                            respond, timeout, semihosting, until=stop)


# ---------------------------------------------------------------- Secure Boot on EDK2

# EDK2's boot manager when it will not start an option, and when it has none
# left to try.
EDK2_REFUSED = re.compile(r'BdsDxe: failed to load Boot[0-9A-F]{4} "([^"]*)" from [^\n]*: '
                          r'(Access Denied|Security Violation)')
EDK2_NOTHING_LEFT = "Press any key to enter the Boot Manager Menu"


class SecureBootKeys:
    """A platform key, a key-exchange key and a signature-database key made
    for one run (openssl), their signed variable updates PK.auth, KEK.auth
    and db.auth (efitools: the PK signs itself and the KEK, the KEK signs
    db), and signing of EFI files (sbsigntool) with the db key or with
    "stranger", a key in no database. The keys live in workdir only."""

    NAMES = ("PK", "KEK", "db")
    OWNER = "5b0c2a4e-6f1d-4c3e-9a57-6b7374751001"  # the signature owner written

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "keys")
        os.makedirs(self.dir, exist_ok=True)
        for name in self.NAMES + ("stranger",):
            subprocess.run([need_tool("openssl"), "req", "-new", "-x509", "-newkey", "rsa:2048",
                            "-nodes", "-sha256", "-days", "2", "-subj", "/CN=Kestu test %s/" % name,
                            "-keyout", self.path(name, "key"), "-out", self.path(name, "crt")],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        signers = {"PK": "PK", "KEK": "PK", "db": "KEK"}
        for name in self.NAMES:
            subprocess.run([need_tool("cert-to-efi-sig-list"), "-g", self.OWNER,
                            self.path(name, "crt"), self.path(name, "esl")], check=True,
                           stdout=subprocess.DEVNULL)
            signer = signers[name]
            subprocess.run([need_tool("sign-efi-sig-list"), "-g", self.OWNER,
                            "-k", self.path(signer, "key"), "-c", self.path(signer, "crt"),
                            name, self.path(name, "esl"), self.path(name, "auth")], check=True,
                           stdout=subprocess.DEVNULL)

    def path(self, name, kind):
        return os.path.join(self.dir, "%s.%s" % (name, kind))

    def auth_files(self):
        """{file name at the volume's root: host path} for the enrollment."""
        return {"%s.auth" % n: self.path(n, "auth") for n in self.NAMES}

    def sign(self, app, out, key="db"):
        """app signed with the db key (or "stranger"); returns out."""
        subprocess.run([need_tool("sbsign"), "--key", self.path(key, "key"),
                        "--cert", self.path(key, "crt"), "--output", out, need_file(app)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return out


def edk2_enroll(workdir, keys, enroll_app, cpu="cortex-a15", timeout=120):
    """A variable store with the keys enrolled: EDK2 runs the enrollment
    application (efi_enroll.efi), which writes db, KEK and PK from their
    signed updates and powers off. Returns the store's path; Failure when
    the firmware did not take every key or did not leave setup mode."""
    store = os.path.join(workdir, "enrolled_VARS.fd")
    shutil.copyfile(need_file(EDK2_VARS, "install qemu-efi-arm (tools/setup.sh)"), store)
    folder = efi_system_folder(workdir, enroll_app, keys.auth_files(), name="enroll")
    need_file(EDK2_CODE, "install qemu-efi-arm (tools/setup.sh)")
    flash = ["-drive", "if=pflash,format=raw,readonly=on,file=" + EDK2_CODE,
             "-drive", "if=pflash,format=raw,file=" + store]
    run = run_qemu_console("virt", cpu, 512, flash + fat_folder_args(folder) + ["-no-reboot"],
                           timeout=timeout, semihosting=False)
    console = strip_escapes(run.stdout)
    wanted = ["enroll: db 0x0", "enroll: KEK 0x0", "enroll: PK 0x0", "enroll: SetupMode 0 (0x0)",
              "enroll: SecureBoot 1 (0x0)", "enroll: done"]
    missing = [w for w in wanted if w not in console]
    if missing:
        raise Failure("key enrollment on EDK2 failed (missing: %s)\n--- console:\n%s" %
                      ("; ".join(missing), console[-3000:]))
    return store


def run_edk2_secure_boot(workdir, store, app, cpu="cortex-a15", until=None, extra=(),
                         timeout=120, semihosting=False):
    """EDK2 with (a copy of) the enrolled store booting app as the FAT
    folder's EFI/BOOT/BOOTARM.EFI; stops at until, or once the boot manager
    has nothing left to start. Returns a QemuResult."""
    folder = efi_system_folder(workdir, app, name="secure_esp")
    stop = re.escape(EDK2_NOTHING_LEFT) + ("|(%s)" % until if until else "")
    return run_qemu_console("virt", cpu, 512, edk2_flash_args(workdir, store) +
                            fat_folder_args(folder) + ["-no-reboot"] + list(extra),
                            timeout=timeout, semihosting=semihosting, until=stop)


# ---------------------------------------------------------------- the demo kernel

def report_lines(output):
    """Every key=value line of the output, as a dict (the last value of a key)."""
    facts = {}
    for line in output.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            facts[k.strip()] = v.strip()
    return facts


def demo_report(text):
    """The key=value lines of the demo kernel's last complete report in text
    (between demo=begin and demo=end), as a dict and as text; (None, "")
    when there is none."""
    start = text.rfind("demo=begin")
    end = text.find("demo=end", start)
    if start < 0 or end < 0:
        return None, ""
    lines = [l.strip() for l in text[start:end].splitlines() if "=" in l]
    return dict(l.partition("=")[::2] for l in lines), "\n".join(lines)


def compare_report(report, expect):
    """The facts of the report that differ from expect, one message each;
    int values are compared as hexadecimal numbers."""
    problems = []
    for key, want in expect.items():
        got = report.get(key)
        if isinstance(want, int):
            try:
                ok = got is not None and int(got, 16) == want
            except ValueError:
                ok = False
            shown = "0x%08x" % want
        else:
            ok = got == want
            shown = want
        if not ok:
            problems.append("%s: got %s, want %s" % (key, got, shown))
    return problems
