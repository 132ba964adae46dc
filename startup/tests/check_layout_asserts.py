#!/usr/bin/python3
"""A wrong layout fails the link, not the boot: the image's link (the ARM
build's response file and its preprocessed link script) is repeated with one
extra object that breaks a layout rule, or with boot_entry.S reassembled from
an edited copy, and must fail with that rule's message; the same link without
either must succeed.

usage: check_layout_asserts.py ARM_BUILD_DIR"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import arm_dir_from_argv  # noqa: E402

arm_dir = arm_dir_from_argv()
rsp = os.path.join(arm_dir, "startup", "image_link.rsp")

PAYLOAD = """
	.section .kestu.payload, "a", %progbits
	.globl kernel_payload, payload_size_word, payload_end
kernel_payload:
	.byte 0xfd, 0x37, 0x7a, 0x58, 0x5a, 0
payload_size_word:
	.byte 0, 0x10, 0, 0
payload_end:
"""

# Lines of image_layout_words in boot_entry.S, for the reordering cases.
SELF = "\t.word\timage_layout_words\t/* its own link address */\n"
BSS_START = "\tlayout_word layout_bss_start, kestu_bss_start\t/* zero-initialised data */\n"
BSS_END = "\tlayout_word layout_bss_end, kestu_bss_end\n"
GOT = "\tlayout_word layout_got_start, got_table\n\tlayout_word layout_got_end, got_table_end\n"
ORDER = "image_layout_words out of order"

# (rule broken, extra assembly, edit of boot_entry.S as (old, new) text,
#  message the link must give; None: links)
cases = [
    ("nothing", None, None, None),
    ("clean routines pushed up by 0x200 bytes",
     '.section .text.kestu.3_cache_ops, "ax", %progbits\n.space 0x200\n', None,
     "the clean routines end too far above apply_load_offset"),
    ("code behind continue_boot_from_uefi in the cleaned stretch",
     '.section .text.kestu.4_kernel_entry, "ax", %progbits\n.word 0\n', None,
     "kernel entry code out of order"),
    ("a table of absolute addresses in the data",
     '.section .data.rel.ro, "awR", %progbits\n.word boot_entry\n', None,
     "initialised data holds absolute addresses"),
    ("image_layout_words: data bounds swapped", None,
     (BSS_START + BSS_END, BSS_END + BSS_START), ORDER),
    ("image_layout_words: own address moved last", None,
     (SELF + BSS_START + BSS_END + GOT, BSS_START + BSS_END + GOT + SELF), ORDER),
]

# How the ARM build assembles boot_entry.S, and its object in the link.
commands = json.load(open(os.path.join(arm_dir, "compile_commands.json")))
entry = [c for c in commands if c["file"].endswith("startup/boot_entry.S")][0]
entry_argv = shlex.split(entry["command"])
entry_object = entry_argv[entry_argv.index("-o") + 1]
rsp_lines = open(rsp).read().split("\n")
entry_line = [i for i, l in enumerate(rsp_lines) if l.endswith(os.path.basename(entry_object))]
if len(entry_line) != 1:
    print("boot_entry.S's object not found once in %s" % rsp)
    sys.exit(1)
entry_source = open(entry["file"]).read()


def assemble_edited_entry(tmp, old, new):
    """boot_entry.S with old replaced by new, assembled as the build does;
    returns a response file that links it in place of the built object."""
    if old not in entry_source:
        print("boot_entry.S no longer holds %r" % old)
        sys.exit(1)
    src = os.path.join(tmp, "boot_entry.S")
    open(src, "w").write(entry_source.replace(old, new, 1))
    argv = list(entry_argv)
    argv[argv.index("-o") + 1] = os.path.join(tmp, "boot_entry.o")
    argv[argv.index("-c") + 1] = src
    subprocess.run(argv, check=True, cwd=entry["directory"])
    lines = list(rsp_lines)
    lines[entry_line[0]] = os.path.join(tmp, "boot_entry.o")
    edited = os.path.join(tmp, "edited.rsp")
    open(edited, "w").write("\n".join(lines))
    return edited


failures = []
with tempfile.TemporaryDirectory() as tmp:
    payload = os.path.join(tmp, "payload.o")
    open(payload + ".S", "w").write(PAYLOAD)
    subprocess.run(["arm-none-eabi-gcc", "-c", "-o", payload, payload + ".S"], check=True)
    for label, extra, edit, message in cases:
        objects = [payload]
        link_rsp = rsp
        if extra:
            obj = os.path.join(tmp, "extra.o")
            open(obj + ".S", "w").write(extra)
            subprocess.run(["arm-none-eabi-gcc", "-c", "-o", obj, obj + ".S"], check=True)
            objects.append(obj)
        if edit:
            link_rsp = assemble_edited_entry(tmp, *edit)
        p = subprocess.run(["arm-none-eabi-gcc", "@" + link_rsp] + objects + ["-o", os.path.join(tmp, "image.elf")],
                           capture_output=True, text=True)
        if message is None:
            ok = p.returncode == 0
        else:
            ok = p.returncode != 0 and message in p.stderr
        print("%-60s %s" % (label, "ok" if ok else "FAILED"))
        if not ok:
            print(p.stderr[-2000:])
            failures.append(label)
sys.exit(1 if failures else 0)
