#!/usr/bin/python3
"""Checks what the image's code is built from and may do:
- the linked image leaves no symbol undefined, and no input calls a routine
  that none of the image's own inputs defines (no C library);
- no unaligned access can happen before the MMU is on: every compiled source
  of the image is built with -mno-unaligned-access, no object of ours permits
  unaligned access in its build attributes, and libfdt and libgcc are ARMv5TE
  and ARMv4T code, which has none;
- the libraries' hooks are ours: stack-check failure and division by zero
  halt through halt_with_message, and libfdt needs no other fail routine;
- the stack guard is read-only data;
- the code is position independent: relinked with its relocations kept, the
  only absolute addresses in the loaded image are the loaders' header words,
  the start-up code's link-time words and the extension table.

usage: check_image_code.py ARM_BUILD_DIR"""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import arm_dir_from_argv, symbols  # noqa: E402

arm_dir = arm_dir_from_argv()
elf = os.path.join(arm_dir, "kestu.elf")
failures = []


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


# The link's inputs, from the response file the image build uses.
rsp = open(os.path.join(arm_dir, "startup", "image_link.rsp")).read().split("\n")
inputs = [l for l in rsp if l.endswith((".obj", ".o", ".a")) and not l.startswith("-")]
foreign = [l for l in inputs if l.endswith("libfdt.a") or l.endswith("libgcc.a")]
ours = [l for l in inputs if l not in foreign]
if not any(l.endswith("libfdt.a") for l in foreign) or not any(l.endswith("libgcc.a") for l in foreign):
    failures.append("libfdt or libgcc missing from the link: %s" % inputs)

# 1. Nothing undefined, nothing from a C library.
undefined = run("arm-none-eabi-nm", "-u", elf).split()
undefined = [u for u in undefined if u not in ("U", "w")]
if undefined:
    failures.append("undefined in the image: %s" % undefined)
defined = set()
for l in inputs:
    for line in run("arm-none-eabi-nm", "--defined-only", "-g", l).splitlines():
        f = line.split()
        if len(f) == 3:
            defined.add(f[2])
# Names the link script (the preprocessed one the link uses, given after -T)
# and the payload object define.
script = rsp[rsp.index("-T") + 1]
linker_defined = set(re.findall(r"^\s*([A-Za-z_]\w*)\s*=", open(script).read(), re.M))
linker_defined |= {"kernel_payload", "payload_size_word", "payload_end"}
needed = set()
for l in ours:
    for line in run("arm-none-eabi-nm", "-u", l).splitlines():
        f = line.split()
        if len(f) == 2 and f[0] == "U":
            needed.add(f[1])
missing = needed - defined - linker_defined - {"_GLOBAL_OFFSET_TABLE_"}
if missing:
    failures.append("routines no input of the image defines (C library?): %s" % sorted(missing))

# 2. No unaligned access.
commands = json.load(open(os.path.join(arm_dir, "compile_commands.json")))
image_sources = 0
for c in commands:
    if c["file"].endswith((".cpp", ".c")) and "demo_kernel" not in c["file"]:
        image_sources += 1
        if "-mno-unaligned-access" not in c["command"]:
            failures.append("%s is built without -mno-unaligned-access" % c["file"])
if image_sources == 0:
    failures.append("no compiled sources found in compile_commands.json")
for l in ours:
    attrs = run("arm-none-eabi-readelf", "-A", l)
    if re.search(r"Tag_CPU_unaligned_access: v6", attrs):
        failures.append("%s permits unaligned access" % l)
for l in foreign:
    arches = set(re.findall(r"Tag_CPU_arch: (\S+)", run("arm-none-eabi-readelf", "-A", l)))
    allowed = {"v5TE"} if l.endswith("libfdt.a") else {"v4T"}
    if not arches or not arches <= allowed:
        failures.append("%s: architecture %s, expected %s (no unaligned access)" % (l, arches, allowed))
    if "Tag_CPU_unaligned_access: v6" in run("arm-none-eabi-readelf", "-A", l):
        failures.append("%s permits unaligned access" % l)

# 3. The hooks. libfdt's only fail routine is the stack check's; a fortified
# build would also call *_chk routines, which would then need
# report_buffer_overflow behind them.
libfdt = [f for f in foreign if f.endswith("libfdt.a")][0]
chk = sorted({f[1] for f in (line.split() for line in run("arm-none-eabi-nm", "-u", libfdt).splitlines())
              if len(f) == 2 and ("chk" in f[1] or "fortify" in f[1])})
if chk != ["__stack_chk_fail", "__stack_chk_guard"]:
    failures.append("libfdt's check routines changed: %s" % chk)


# The hooks are defined by our object and call the halts (the image may not
# link the division hooks at all when nothing in it divides).
hooks = [l for l in ours if l.endswith("runtime_hooks.cpp.obj")]
if len(hooks) != 1:
    failures.append("runtime_hooks object not in the link")
else:
    for hook, target in (("__stack_chk_fail", "halt_with_message"),
                         ("__aeabi_idiv0", "report_division_by_zero"),
                         ("__aeabi_ldiv0", "report_division_by_zero")):
        dis = run("arm-none-eabi-objdump", "-dr", "--disassemble=" + hook, hooks[0])
        if not re.search(r"R_ARM_(CALL|JUMP24)\s+%s\b" % re.escape(target), dis):
            failures.append("%s does not end in %s" % (hook, target))
sym = symbols(elf)
for name in ("__aeabi_idiv0", "__aeabi_ldiv0"):
    if name in sym:
        dis = run("arm-none-eabi-objdump", "-d", "--disassemble=" + name, elf)
        if "report_division_by_zero" not in dis:
            failures.append("the image's %s is not ours" % name)
guard = sym["__stack_chk_guard"][0]
if not sym["image_rodata_start"][0] <= guard < sym["kernel_payload"][0]:
    failures.append("__stack_chk_guard is not read-only data")

# 4. Absolute addresses, from the relocations of a relink.
with tempfile.TemporaryDirectory() as tmp:
    open(os.path.join(tmp, "p.S"), "w").write(
        '.section .kestu.payload, "a", %progbits\n.globl kernel_payload, payload_size_word, payload_end\n'
        "kernel_payload:\n.byte 0xfd\npayload_size_word:\n.byte 0, 0, 1, 0\npayload_end:\n")
    run("arm-none-eabi-gcc", "-c", "-o", os.path.join(tmp, "p.o"), os.path.join(tmp, "p.S"))
    relinked = os.path.join(tmp, "r.elf")
    run("arm-none-eabi-gcc", "@" + os.path.join(arm_dir, "startup", "image_link.rsp"),
        os.path.join(tmp, "p.o"), "-Wl,--emit-relocs", "-o", relinked)
    rsym = symbols(relinked)
    allowed = [(0, 0x1000), (rsym["image_layout_words"][0], rsym["enable_caches"][0]),
               (rsym["image_extension_table"][0], rsym["image_extension_table"][0] + rsym["image_extension_table"][1])]
    section = None
    absolute = 0
    for line in run("arm-none-eabi-readelf", "-rW", relinked).splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        f = line.split()
        if len(f) >= 3 and f[2].startswith("R_ARM_ABS") and section in (".rel.text", ".rel.data"):
            at = int(f[0], 16)
            absolute += 1
            if not any(lo <= at < hi for lo, hi in allowed):
                failures.append("absolute address at 0x%x (%s): not position independent" % (at, " ".join(f[4:])))
    if absolute == 0:
        failures.append("no relocations kept in the relink")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("code ok: %d inputs, %d compiled sources" % (len(inputs), image_sources))
