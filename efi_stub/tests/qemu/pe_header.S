/* PE/COFF header of the firmware smoke-test application: an EFI
 * application with one section (code, data and zeroed data together),
 * linked at its preferred base and marked as having no relocations, so that
 * the firmware loads it at that base. The sizes come from efi_smoke.ld.
 * Test tooling only: the boot image has its own header. */
	.section .pe_header, "a"
	.globl	pe_header
pe_header:
	.ascii	"MZ"
	.fill	0x3a, 1, 0
	.long	pe_signature - pe_header	/* e_lfanew */
pe_signature:
	.ascii	"PE\0\0"
	/* COFF file header */
	.short	0x01c2			/* ARM, Thumb and ARM code mixed */
	.short	1			/* sections */
	.long	0, 0, 0			/* time stamp, symbol table, symbols */
	.short	optional_end - optional_header
	.short	0x010f			/* relocs stripped, executable, 32-bit, no lines/syms */
optional_header:
	.short	0x010b			/* PE32 */
	.byte	0, 0			/* linker version */
	.long	PE_SECTION_SIZE		/* size of code */
	.long	0			/* size of initialised data */
	.long	0			/* size of uninitialised data */
	.long	PE_ENTRY_RVA
	.long	PE_SECTION_RVA		/* base of code */
	.long	PE_SECTION_RVA		/* base of data */
	.long	PE_IMAGE_BASE
	.long	0x1000			/* section alignment */
	.long	0x1000			/* file alignment */
	.short	0, 0, 0, 0, 0, 0	/* OS, image and subsystem versions */
	.long	0			/* Win32 version */
	.long	PE_IMAGE_SIZE
	.long	PE_SECTION_RVA		/* size of headers */
	.long	0			/* checksum */
	.short	10			/* EFI application */
	.short	0			/* DLL characteristics */
	.long	0, 0, 0, 0		/* stack and heap reserve and commit */
	.long	0			/* loader flags */
	.long	16			/* data directories */
	.fill	16 * 8, 1, 0		/* none used */
optional_end:
	/* section table */
	.ascii	".text\0\0\0"
	.long	PE_SECTION_SIZE		/* virtual size */
	.long	PE_SECTION_RVA		/* virtual address */
	.long	PE_SECTION_SIZE		/* size of raw data */
	.long	PE_SECTION_RVA		/* file offset: the file is the memory image */
	.long	0, 0			/* relocations, line numbers */
	.short	0, 0
	.long	0xe0000060		/* code, data, execute, read, write */
