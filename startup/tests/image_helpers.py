"""Helpers for the image tests: symbols of kestu.elf, QEMU runs, gdb runs."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def arm_dir_from_argv():
    if len(sys.argv) < 2 or not sys.argv[1] or not os.path.isdir(sys.argv[1]):
        print("no ARM build tree given (KESTU_ARM_BUILD_DIR); skipped")
        sys.exit(SKIP)
    return sys.argv[1]


def symbols(elf):
    """name -> (address, size) of every symbol of the ELF."""
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], check=True,
                         capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4:
            table[f[3]] = (int(f[0], 16), int(f[1], 16))
        elif len(f) == 3:
            table.setdefault(f[2], (int(f[0], 16), 0))
    return table


def find_in_disassembly(elf, function, pattern, what):
    """The match of the multi-line regular expression in the function's
    disassembly; exits the test when there is none."""
    dis = subprocess.run(["arm-none-eabi-objdump", "-d", "--disassemble=" + function, elf],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(pattern, dis, re.M)
    if not m:
        print("no %s in %s" % (what, function))
        sys.exit(1)
    return m


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def qemu_command(machine, cpu, memory, extra):
    return (["qemu-system-arm", "-M", machine, "-cpu", cpu, "-m", memory,
             "-semihosting", "-nographic", "-serial", "null", "-audiodev", "none,id=snd0",
             "-nic", "none"]
            + extra)


def run_qemu(machine, cpu, memory, extra, timeout=60):
    """Runs QEMU to its semihosting exit; returns (exit status, output)."""
    p = subprocess.run(qemu_command(machine, cpu, memory, ["-monitor", "none"] + extra),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    return p.returncode, p.stdout


def report_lines(output):
    """The demo kernel's key=value lines."""
    facts = {}
    for line in output.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            facts[k.strip()] = v.strip()
    return facts


def run_gdb(machine, cpu, memory, extra, script, elf=None, timeout=60):
    """Starts QEMU stopped, with its gdb stub, and runs gdb-multiarch in batch
    mode with the script (a list of commands after the connection). Returns
    gdb's output and QEMU's (once QEMU has ended, or the timeout passed)."""
    port = free_port()
    qemu_out = tempfile.TemporaryFile("w+")
    q = subprocess.Popen(qemu_command(machine, cpu, memory,
                                      ["-monitor", "none", "-gdb", "tcp:127.0.0.1:%d" % port, "-S"] + extra),
                         stdout=qemu_out, stderr=subprocess.STDOUT, text=True)
    try:
        deadline = time.time() + 10
        while time.time() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.1)
        with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
            f.write("set pagination off\nset confirm off\nset remotetimeout 20\n")
            if elf:
                f.write("file %s\n" % elf)
            f.write("target remote 127.0.0.1:%d\n" % port)
            f.write("\n".join(script) + "\n")
            path = f.name
        try:
            g = subprocess.run(["gdb-multiarch", "-nx", "-batch", "-x", path],
                               capture_output=True, text=True, timeout=timeout)
        finally:
            os.unlink(path)
        try:
            q.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        qemu_out.seek(0)
        return g.stdout + g.stderr, qemu_out.read()
    finally:
        q.kill()
        q.wait()
        qemu_out.close()
