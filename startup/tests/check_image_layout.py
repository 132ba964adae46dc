#!/usr/bin/python3
"""Checks the built image's file layout field by field: header page (boot-image
header, PE/COFF header, section headers), extension table, got_table, payload
and size word, and the sizes that the header, the file and the PE header give.
Then an independent reader, pefile, parses the PE header without warnings.

usage: check_image_layout.py ARM_BUILD_DIR"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "harness"))
from kestu_harness import arm_dir_from_argv, symbols  # noqa: E402

arm_dir = arm_dir_from_argv()
img_path = os.path.join(arm_dir, "kestu.img")
elf_path = os.path.join(arm_dir, "kestu.elf")
kernel_path = os.path.join(arm_dir, "demo_kernel", "demo_kernel.bin")
img = open(img_path, "rb").read()
sym = symbols(elf_path)
kernel_size = os.path.getsize(kernel_path)
failures = []


def addr(name):
    return sym[name][0]


def check(what, got, want):
    if got != want:
        failures.append("%s: got %s, want %s" % (what, hex(got) if isinstance(got, int) else got,
                                                  hex(want) if isinstance(want, int) else want))


def u16(off):
    return struct.unpack_from("<H", img, off)[0]


def u32(off):
    return struct.unpack_from("<I", img, off)[0]


def round_up(v, a):
    return (v + a - 1) // a * a


file_size = len(img)
data_start = addr("got_table")
stack_top = addr("boot_stack_top")
image_size = round_up(addr("boot_heap_end"), 512)

# Boot-image header (0x00-0x3f).
check("slot 1", u32(0x00), 0xe2255a4d)
check("slot 2", u32(0x04), 0xe2255a4d)
check("MZ signature", img[0:2], b"MZ")
for i in range(6):
    check("no-op slot %d" % (i + 3), u32(0x08 + 4 * i), 0xe1a00000)
check("branch to the code", u32(0x20), 0xea0003f6)
check("boot_image_magic", u32(0x24), 0x016f2818)
check("load address", u32(0x28), 0)
check("end of the loadable image", u32(0x2c), file_size)
check("byte order word", img[0x30:0x34], bytes([1, 2, 3, 4]))
check("extension table marker", u32(0x34), 0x45454545)
check("extension table offset", u32(0x38), addr("image_extension_table"))
check("PE header offset", u32(0x3c), 0x40)

# PE/COFF header.
check("PE signature", img[0x40:0x44], b"PE\0\0")
check("Machine", u16(0x44), 0x01c2)
check("NumberOfSections", u16(0x46), 2)
check("TimeDateStamp, symbols", img[0x48:0x54], bytes(12))
check("SizeOfOptionalHeader", u16(0x54), 0x90)
check("Characteristics", u16(0x56), 0x0306)
check("Magic", u16(0x58), 0x010b)
check("linker version", img[0x5a:0x5c], bytes([2, 20]))
check("SizeOfCode", u32(0x5c), data_start - 0x1000)
check("SizeOfInitializedData", u32(0x60), image_size - data_start)
check("SizeOfUninitializedData", u32(0x64), 0)
check("AddressOfEntryPoint", u32(0x68), addr("uefi_application_entry"))
check("BaseOfCode", u32(0x6c), 0x1000)
check("BaseOfData", u32(0x70), data_start)
check("ImageBase", u32(0x74), 0)
check("SectionAlignment", u32(0x78), 0x1000)
check("FileAlignment", u32(0x7c), 0x200)
check("operating-system version", u32(0x80), 0)
check("image version", img[0x84:0x88], struct.pack("<HH", 3, 0))
check("subsystem version, Win32VersionValue", img[0x88:0x90], bytes(8))
check("SizeOfImage", u32(0x90), image_size)
check("SizeOfImage = BaseOfData + .data size", u32(0x90), u32(0x70) + u32(0x60))
check("SizeOfHeaders", u32(0x94), 0x1000)
check("CheckSum", u32(0x98), 0)
check("Subsystem", u16(0x9c), 10)
check("DllCharacteristics", u16(0x9e), 0)
check("reserve, commit, LoaderFlags", img[0xa0:0xb4], bytes(20))
check("NumberOfRvaAndSizes", u32(0xb4), 6)
check("data directories", img[0xb8:0xe8], bytes(48))


def section(off, name, vsize, vaddr, rawsize, rawptr, flags):
    check(name + " name", img[off:off + 8], name.encode().ljust(8, b"\0"))
    check(name + " VirtualSize", u32(off + 8), vsize)
    check(name + " VirtualAddress", u32(off + 12), vaddr)
    check(name + " SizeOfRawData", u32(off + 16), rawsize)
    check(name + " PointerToRawData", u32(off + 20), rawptr)
    check(name + " relocations, line numbers", img[off + 24:off + 36], bytes(12))
    check(name + " Characteristics", u32(off + 36), flags)


section(0xe8, ".text", data_start - 0x1000, 0x1000, data_start - 0x1000, 0x1000, 0x60000020)
section(0x110, ".data", image_size - data_start, data_start, file_size - data_start, data_start, 0xc0000040)
check("two ARM NOPs", img[0x138:0x140], struct.pack("<II", 0xe320f000, 0xe320f000))
check("rest of the header page", img[0x140:0x1000], bytes(0x1000 - 0x140))
check("boot_entry", addr("boot_entry"), 0x1000)

# Extension table.
ext = addr("image_extension_table")
check("extension table alignment", ext % 4, 0)
check("extension table opens the read-only data", ext, addr("image_rodata_start"))
check("extension table", struct.unpack_from("<7I", img, ext),
      (6, 0x57544451, addr("payload_size_word"), 0x5b93c, 0x8000, 0x10000, 0))
check("tag letters", img[ext + 4:ext + 8], b"QDTW")

# Payload and size word: the XZ stream directly behind the read-only data,
# the size word directly behind its last byte, zeros up to 4 KiB.
payload = addr("kernel_payload")
size_word = addr("payload_size_word")
check("payload magic", img[payload:payload + 6], b"\xfd7zXZ\0")
check("stream footer magic before the size word", img[size_word - 2:size_word], b"YZ")
check("size word (as a loader reads it)", u32(u32(ext + 8)), kernel_size)
check("size word (byte by byte)", int.from_bytes(img[size_word:size_word + 4], "little"), kernel_size)
check("payload_end", addr("payload_end"), size_word + 4)
check("zero fill", img[size_word + 4:data_start], bytes(data_start - size_word - 4))
check("initialised data 4 KiB aligned", data_start % 0x1000, 0)

# got_table: one link-time address per global the compiled code reaches.
got_end = addr("got_table_end")
got = set(struct.unpack_from("<%dI" % ((got_end - data_start) // 4), img, data_start))
expected = {"kernel_payload", "payload_end", "heap_base", "heap_limit", "heap_next",
            "heap_live_count", "crc_lookup_table", "halt_with_message", "__stack_chk_guard"}
check("got_table entries", sorted(got), sorted(addr(n) for n in expected))

# Sizes: file = header's end word = .data's PointerToRawData + SizeOfRawData,
# a multiple of 512; SizeOfImage covers data, stack and the heap.
check("file size multiple of 512", file_size % 512, 0)
check(".data end in the file", u32(0x110 + 20) + u32(0x110 + 16), file_size)
check("file size (ELF)", addr("image_file_end"), file_size)
check("zero-initialised data after the file", addr("kestu_bss_start"), file_size)
check("boot_stack after the zero-initialised data", addr("boot_stack"), addr("kestu_bss_end"))
check("boot_stack size", stack_top - addr("boot_stack"), 0x1000)
for name in ("heap_base", "heap_limit", "heap_next", "heap_live_count", "crc_lookup_table"):
    a = addr(name)
    if not addr("kestu_bss_start") <= a < addr("kestu_bss_end"):
        failures.append("%s is not in the zero-initialised data" % name)
check("heap end", addr("boot_heap_end"), stack_top + 0x10000)
if u32(0x90) < addr("boot_heap_end"):
    failures.append("SizeOfImage does not reach the heap's end")
for name in ("kernel_entry_hyp_vectors", "hyp_trap_vectors"):
    check(name + " on a 32-byte boundary", addr(name) % 32, 0)

# The first eight bytes cancel: EOR r5, r5, #0x4d000 twice.
check("header slot instruction", u32(0) & 0x0fffffff, 0x02255a4d)

# An independent reader.
import pefile  # noqa: E402  (Debian's python3-pefile)

pe = pefile.PE(img_path)
warnings = pe.get_warnings()
if warnings:
    failures.append("pefile warnings: %s" % warnings)
check("pefile entry point", pe.OPTIONAL_HEADER.AddressOfEntryPoint, addr("uefi_application_entry"))
check("pefile subsystem", pe.OPTIONAL_HEADER.Subsystem, 10)
check("pefile sections", [s.Name.rstrip(b"\0") for s in pe.sections], [b".text", b".data"])
check("pefile .data raw end", pe.sections[1].PointerToRawData + pe.sections[1].SizeOfRawData, file_size)
check("pefile image size", pe.OPTIONAL_HEADER.SizeOfImage, image_size)
check("pefile entry in .text", pe.get_section_by_rva(pe.OPTIONAL_HEADER.AddressOfEntryPoint).Name.rstrip(b"\0"),
      b".text")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("layout ok: %d bytes, payload %d bytes, wrapper %d bytes" %
      (file_size, size_word - payload, file_size - (size_word - payload)))
