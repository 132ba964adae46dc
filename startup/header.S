/* The header page (file offsets 0x0000-0x0fff): the boot-image header that
 * boot loaders read, overlapped by the MZ header, and the PE/COFF header that
 * UEFI firmware reads. Nothing in the image reads it. Sizes and offsets come
 * from symbols of the link script (image.ld.S), computed at link time; the
 * link script asserts where each part lies. All fields little-endian. */

#include "startup/image_layout.h"

	.syntax unified
	.arm

	.section .kestu.header, "ax", %progbits
	.globl	boot_image_header
	.type	boot_image_header, %object
boot_image_header:
	/* EOR r5, r5, #0x4d000 twice: the pair cancels, and its first two bytes
	 * are the MZ signature "MZ". */
	.word	0xe2255a4d
	.word	0xe2255a4d
	.rept	6
	mov	r0, r0
	.endr
	b	boot_entry		/* offset 0x20: to the first byte of the code */
	.word	0x016f2818		/* boot_image_magic */
	.word	0			/* load address: runs wherever it is loaded */
	.word	image_file_end		/* end of the loadable image (the file's size) */
	.word	0x04030201		/* byte order: 01 02 03 04 in the file */
	.word	0x45454545		/* an extension table follows */
	.word	image_extension_table
	.word	pe_coff_header		/* MZ header's PE-header offset (0x40) */
	.size	boot_image_header, . - boot_image_header

	.globl	pe_coff_header
	.type	pe_coff_header, %object
pe_coff_header:
	.ascii	"PE\0\0"
	/* COFF file header */
	.hword	0x01c2			/* Machine: EFI_IMAGE_MACHINE_ARMTHUMB_MIXED */
	.hword	2			/* NumberOfSections */
	.word	0, 0, 0			/* TimeDateStamp, PointerToSymbolTable, NumberOfSymbols */
	.hword	pe_optional_header_end - pe_optional_header	/* SizeOfOptionalHeader */
	.hword	0x0306			/* EXECUTABLE_IMAGE | LINE_NUMS_STRIPPED | 32BIT_MACHINE | DEBUG_STRIPPED */
pe_optional_header:
	.hword	0x010b			/* Magic: PE32 */
	.byte	2, 20			/* linker version 2.20 */
	.word	pe_text_size		/* SizeOfCode */
	.word	pe_data_virtual_size	/* SizeOfInitializedData */
	.word	0			/* SizeOfUninitializedData */
	.word	uefi_application_entry	/* AddressOfEntryPoint */
	.word	0x1000			/* BaseOfCode */
	.word	got_table		/* BaseOfData: the initialised data */
	.word	0			/* ImageBase */
	.word	0x1000			/* SectionAlignment */
	.word	0x200			/* FileAlignment */
	.hword	0, 0			/* operating-system version */
	.hword	3, 0			/* image version 3.0 */
	.hword	0, 0			/* subsystem version */
	.word	0			/* Win32VersionValue */
	.word	pe_image_size		/* SizeOfImage: the heap's end rounded up to 512 */
	.word	0x1000			/* SizeOfHeaders */
	.word	0			/* CheckSum */
	.hword	10			/* Subsystem: EFI application */
	.hword	0			/* DllCharacteristics */
	.word	0, 0, 0, 0		/* stack and heap reserve and commit */
	.word	0			/* LoaderFlags */
	.word	6			/* NumberOfRvaAndSizes */
	.rept	6			/* no export, import, resource, exception, */
	.word	0, 0			/* certificate or base-relocation data */
	.endr
pe_optional_header_end:

	/* Section headers: ".text" covers code, read-only data, payload, size
	 * word and zero fill; ".data" the initialised data and, in memory only,
	 * the zero-initialised data and the stack. */
	.ascii	".text\0\0\0"
	.word	pe_text_size		/* VirtualSize */
	.word	0x1000			/* VirtualAddress */
	.word	pe_text_size		/* SizeOfRawData */
	.word	0x1000			/* PointerToRawData */
	.word	0, 0			/* relocations, line numbers */
	.hword	0, 0
	.word	0x60000020		/* CNT_CODE | MEM_EXECUTE | MEM_READ */

	.ascii	".data\0\0\0"
	.word	pe_data_virtual_size	/* VirtualSize */
	.word	got_table		/* VirtualAddress */
	.word	pe_data_raw_size	/* SizeOfRawData */
	.word	got_table		/* PointerToRawData */
	.word	0, 0
	.hword	0, 0
	.word	0xc0000040		/* CNT_INITIALIZED_DATA | MEM_READ | MEM_WRITE */
	.globl	pe_coff_header_end
pe_coff_header_end:
	.size	pe_coff_header, . - pe_coff_header

	.word	0xe320f000, 0xe320f000	/* two ARM NOPs */
	.globl	boot_header_page_end
boot_header_page_end:
	/* The link script fills the rest of the page with zeros. */

/* The extension table, first in the read-only data: tags of (length in
 * words, tag, data words), a length of 0 ending the list. */
	.section .rodata.kestu.extension_table, "a", %progbits
	.balign	4
	.globl	image_extension_table
	.type	image_extension_table, %object
image_extension_table:
	.word	6			/* length of the tag in words */
	.word	0x57544451		/* "QDTW" */
	.word	payload_size_word	/* where the kernel's unpacked size lies */
	.word	0x5b93c			/* zero-initialised memory the kernel needs beyond its image */
	.word	KERNEL_DEST_OFFSET	/* the kernel's offset above the start of RAM */
	.word	BOOT_HEAP_SIZE		/* the heap above the image's stack */
	.word	0			/* end of the list */
	.size	image_extension_table, . - image_extension_table
