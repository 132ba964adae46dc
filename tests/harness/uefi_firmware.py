"""UEFI firmware for whole-image tests beyond EDK2's plain boot: U-Boot as a
UEFI firmware (bootefi from memory or from a disk, and its automatic boot of
EFI/BOOT/BOOTARM.EFI), partitioned disk images with a FAT system partition,
and EDK2 with Secure Boot in force (keys made for the run, enrolled, images
signed). Every helper takes any EFI file: the firmware smoke application
or the boot image itself.

Scripts import it after putting this folder on sys.path:

    sys.path.insert(0, os.path.join(TOP, "tests", "harness"))
    import uefi_firmware as uf

A missing tool or file is a failed test with a message saying what is
missing, never a skipped one. No key is ever kept: each run makes its own
in its work folder.
"""
import collections
import os
import re
import select
import shutil
import subprocess
import sys
import time

QEMU_SYSTEM = "qemu-system-arm"

# Debian's U-Boot for QEMU's virt machine (u-boot-qemu) and EDK2 for 32-bit
# ARM (qemu-efi-arm).
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"

# Where an application is put for U-Boot's bootefi from memory: in RAM, clear
# of QEMU's tree at its start, of U-Boot's load addresses (kernel_addr_r
# 0x40400000, ramdisk_addr_r 0x44000000) and of U-Boot itself at RAM's end.
UBOOT_STAGING = 0x48000000

# U-Boot's prompt, its countdown, and what it prints when it gives up on
# an application or itself.
UBOOT_PROMPT = "=> "
UBOOT_COUNTDOWN = "Hit any key to stop autoboot"
UBOOT_TROUBLE = re.compile(r"resetting \.\.\.|data abort|undefined instruction|prefetch abort|"
                           r"Application failed|EFI LOAD FAILED|Unknown command")

# U-Boot's EFI layer could not start the TPM (its answer came too late).
UBOOT_TPM_START_FAILED = "TPM startup failed"

# EDK2's boot manager when it will not start an option.
EDK2_REFUSED = re.compile(r'BdsDxe: failed to load Boot[0-9A-F]{4} "[^"]*" from [^\n]*: '
                          r'(Access Denied|Security Violation)')
EDK2_NOTHING_LEFT = "Press any key to enter the Boot Manager Menu"


class Failure(Exception):
    """A test cannot go on: the message says why."""


def die(message):
    print("FAIL: " + message)
    sys.exit(1)


def need_tool(name):
    path = shutil.which(name)
    if not path:
        die("%s is not installed (tools/setup.sh installs what the tests use)" % name)
    return path


def need_file(path, hint="build the image tree first (make arm)"):
    if not os.path.isfile(path):
        die("missing %s: %s" % (path, hint))
    return path


ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>c78]")


def strip_escapes(text):
    """Console text without terminal escape codes and carriage returns."""
    return ESCAPE.sub("", text).replace("\r", "")


# ---------------------------------------------------------------- QEMU with a console

def qemu_command(machine="virt", cpu=None, memory=None, extra=(), semihosting=False):
    """qemu-system-arm with its serial console on standard input and output;
    no display, no network card, no sound, no reboot (firmware that resets
    ends the run). With semihosting, a kernel can end QEMU with a status
    (the demo kernel does)."""
    cmd = [need_tool(QEMU_SYSTEM), "-M", machine]
    if cpu:
        cmd += ["-cpu", cpu]
    if memory:
        cmd += ["-m", str(memory)]
    return cmd + ["-display", "none", "-nic", "none", "-audiodev", "none,id=snd0",
                  "-serial", "stdio", "-monitor", "none", "-no-reboot"] + \
        (["-semihosting"] if semihosting else []) + list(extra)


Console = collections.namedtuple("Console", "status text ended")


def run_console(machine="virt", cpu=None, memory=None, extra=(), respond=None, until=None,
                timeout=90, semihosting=False):
    """Runs QEMU with its console on a pipe until it ends, or until the
    regular expression until matches the console (escape codes stripped),
    when it is stopped. respond(console so far) may return bytes to type.
    Returns Console(status, text, ended): status None when stopped, ended
    False when the time ran out (the text says how far it got)."""
    cmd = qemu_command(machine, cpu, memory, extra, semihosting)
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    out = b""
    deadline = time.time() + timeout
    ended = True
    matched = False
    try:
        while True:
            if time.time() > deadline:
                ended = False
                break
            ready, _, _ = select.select([p.stdout], [], [], 0.2)
            if ready:
                data = os.read(p.stdout.fileno(), 65536)
                if not data:
                    break
                out += data
            text = strip_escapes(out.decode(errors="replace"))
            if until is not None and re.search(until, text):
                matched = True
                time.sleep(0.3)  # the rest of the line
                break
            if respond and ready and p.poll() is None:
                reply = respond(text)
                if reply:
                    try:
                        p.stdin.write(reply)
                        p.stdin.flush()
                    except BrokenPipeError:
                        pass
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        try:
            out += p.stdout.read()
        except (OSError, ValueError):
            pass
    status = p.returncode if ended and not matched else None
    return Console(status, strip_escapes(out.decode(errors="replace")), ended)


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
    for path in sorted(files):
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


def loader_args(path, address):
    """QEMU's generic loader: the file's bytes at address."""
    return ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (need_file(path), address)]


class Swtpm:
    """A software TPM 2.0 for one run; args() are QEMU's options for it
    (tpm-tis-device on the virt machine's platform bus)."""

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


# ---------------------------------------------------------------- U-Boot

def uboot_args():
    """U-Boot as the machine's firmware (-bios)."""
    return ["-bios", need_file(UBOOT_BIN, "install u-boot-qemu (tools/setup.sh)")]


def bootefi_from_memory(app, address=UBOOT_STAGING, fdt="${fdtcontroladdr}"):
    """QEMU options and U-Boot commands that start app from RAM: QEMU puts
    the file at address; bootefi is told its size (nothing loaded it, so
    U-Boot knows none) and hands over U-Boot's own device tree."""
    return (loader_args(app, address),
            ["bootefi 0x%x:0x%x %s" % (address, os.path.getsize(app), fdt)])


def bootefi_from_disk(path="/EFI/BOOT/BOOTARM.EFI", partition="0:1", address=0x40400000,
                      fdt="${fdtcontroladdr}"):
    """U-Boot commands that load path from the virtio disk's partition and
    start it: the loaded image then names that volume as its device."""
    return ["pci enum", "virtio scan", "load virtio %s 0x%x %s" % (partition, address, path),
            "bootefi 0x%x %s" % (address, fdt)]


def load_options_command(text):
    """The U-Boot command that makes text the load options of the next
    application bootefi starts (its bootargs variable)."""
    return "setenv bootargs '%s'" % text.replace("'", "")


def run_uboot(machine="virt", cpu="cortex-a15", memory=512, extra=(), commands=None,
              until=None, timeout=90, semihosting=False):
    """Runs U-Boot (-bios) on the machine. With commands, stops its
    countdown and types one command at each prompt; without, lets it boot
    on its own (its distro boot finds EFI/BOOT/BOOTARM.EFI on a disk).
    Ends when QEMU ends (an application that powers off), when until
    matches, when U-Boot reports trouble, or when it is back at its prompt
    after the last command (the application returned). Returns a Console."""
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

    stop = "(%s)" % UBOOT_TROUBLE.pattern
    if until:
        stop += "|(%s)" % until
    if commands:
        # back at the prompt once every command was typed and the last ran
        stop += r"|%s[^\n]*\n(?:.*\n)*?%s$" % (re.escape(commands[-1]), re.escape(UBOOT_PROMPT))
    return run_console(machine, cpu, memory, list(uboot_args()) + list(extra), respond, stop,
                       timeout, semihosting)


# ---------------------------------------------------------------- EDK2 and Secure Boot

def edk2_flash_args(vars_file):
    """EDK2's two flash devices: its code read-only, and vars_file (a copy
    of the variable store that this run may change)."""
    need_file(EDK2_CODE, "install qemu-efi-arm (tools/setup.sh)")
    return ["-drive", "if=pflash,format=raw,readonly=on,file=" + EDK2_CODE,
            "-drive", "if=pflash,format=raw,file=" + vars_file]


def fresh_edk2_vars(workdir, name="AAVMF32_VARS.fd"):
    """A fresh copy of EDK2's empty variable store (no keys: setup mode)."""
    path = os.path.join(workdir, name)
    shutil.copyfile(need_file(EDK2_VARS, "install qemu-efi-arm (tools/setup.sh)"), path)
    return path


def fat_folder_args(folder):
    """A folder as a FAT disk (QEMU's vvfat) on virtio."""
    return ["-drive", "file=fat:rw:%s,format=raw,if=virtio" % folder]


def efi_folder(workdir, name, app, others=None):
    """A folder with app as EFI/BOOT/BOOTARM.EFI (the removable-media path
    firmware boots by default) and others {name at the root: host file}."""
    folder = os.path.join(workdir, name)
    os.makedirs(os.path.join(folder, "EFI", "BOOT"), exist_ok=True)
    shutil.copyfile(need_file(app), os.path.join(folder, "EFI", "BOOT", "BOOTARM.EFI"))
    for target, host in (others or {}).items():
        shutil.copyfile(need_file(host), os.path.join(folder, target))
    return folder


class SecureBootKeys:
    """A platform key, a key-exchange key and a signature-database key made
    for one run (openssl), their signed variable updates PK.auth, KEK.auth
    and db.auth (efitools: the PK signs itself and the KEK, the KEK signs
    db), and signing of EFI files with the db key (sbsigntool). With
    extra_signer, a fourth key that is in no database signs too."""

    NAMES = ("PK", "KEK", "db")
    OWNER = "5b0c2a4e-6f1d-4c3e-9a57-6b7374751001"  # the signature owner we write

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "keys")
        os.makedirs(self.dir, exist_ok=True)
        for name in self.NAMES + ("stranger",):
            self._make_key(name)
        for name in self.NAMES:
            subprocess.run([need_tool("cert-to-efi-sig-list"), "-g", self.OWNER,
                            self.path(name, "crt"), self.path(name, "esl")], check=True,
                           stdout=subprocess.DEVNULL)
        signers = {"PK": "PK", "KEK": "PK", "db": "KEK"}
        for name in self.NAMES:
            signer = signers[name]
            subprocess.run([need_tool("sign-efi-sig-list"), "-g", self.OWNER,
                            "-k", self.path(signer, "key"), "-c", self.path(signer, "crt"),
                            name, self.path(name, "esl"), self.path(name, "auth")], check=True,
                           stdout=subprocess.DEVNULL)

    def path(self, name, kind):
        return os.path.join(self.dir, "%s.%s" % (name, kind))

    def _make_key(self, name):
        subprocess.run([need_tool("openssl"), "req", "-new", "-x509", "-newkey", "rsa:2048",
                        "-nodes", "-sha256", "-days", "2", "-subj", "/CN=Kestu test %s/" % name,
                        "-keyout", self.path(name, "key"), "-out", self.path(name, "crt")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def auth_files(self):
        """{file name at the volume's root: host path} for the enrollment."""
        return {"%s.auth" % n: self.path(n, "auth") for n in self.NAMES}

    def sign(self, app, out, key="db"):
        """app signed with the db key (or "stranger", in no database)."""
        subprocess.run([need_tool("sbsign"), "--key", self.path(key, "key"),
                        "--cert", self.path(key, "crt"), "--output", out, need_file(app)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return out


def edk2_enroll(workdir, keys, enroll_app, cpu="cortex-a15", timeout=120):
    """A variable store with keys enrolled: EDK2 runs the enrollment
    application, which writes db, KEK and PK from their signed updates and
    powers off. Returns the store's path; Failure when the firmware did not
    take every key or did not leave setup mode."""
    store = fresh_edk2_vars(workdir, "enrolled_VARS.fd")
    folder = efi_folder(workdir, "enroll", enroll_app, keys.auth_files())
    run = run_console("virt", cpu, 512, edk2_flash_args(store) + fat_folder_args(folder),
                      timeout=timeout)
    wanted = ["enroll: db 0x0", "enroll: KEK 0x0", "enroll: PK 0x0", "enroll: SetupMode 0 (0x0)",
              "enroll: SecureBoot 1 (0x0)", "enroll: done"]
    missing = [w for w in wanted if w not in run.text]
    if missing or not run.ended:
        raise Failure("key enrollment on EDK2 failed (missing: %s)\n--- console:\n%s" %
                      ("; ".join(missing) or "QEMU's end", run.text[-3000:]))
    return store


def run_edk2(store, folder, cpu="cortex-a15", until=None, extra=(), timeout=120):
    """EDK2 with the given variable store (a copy is used, so that the store
    stays as it was) booting the folder's EFI/BOOT/BOOTARM.EFI. Stops at
    until, or once the boot manager has nothing left to start."""
    copy = store + ".run"
    shutil.copyfile(store, copy)
    stop = re.escape(EDK2_NOTHING_LEFT) + ("|(%s)" % until if until else "")
    return run_console("virt", cpu, 512, edk2_flash_args(copy) + fat_folder_args(folder) +
                       list(extra), until=stop, timeout=timeout)
