/* Layout of the firmware test applications (the smoke test, the key
 * enrollment): headers in the first page, then one section holding
 * everything, the file being the memory image. The firmware enters
 * efi_app_start (app_start.S), which goes on to the application's own entry,
 * efi_app_entry (--defsym at its link). */
ENTRY(efi_app_start)
PE_IMAGE_BASE = 0x50000000;

SECTIONS
{
  . = PE_IMAGE_BASE;
  __image_start = .;
  .headers : { KEEP(*(.pe_header)) }
  . = __image_start + 0x1000;
  __section_start = .;
  .text : {
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    *(.bss .bss.* COMMON)
    . = ALIGN(0x1000);
  }
  __image_end = .;
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}

PE_SECTION_RVA = __section_start - __image_start;
PE_SECTION_SIZE = __image_end - __section_start;
PE_IMAGE_SIZE = __image_end - __image_start;
PE_ENTRY_RVA = efi_app_start - __image_start;

ASSERT(SIZEOF(.headers) <= 0x1000, "PE headers overflow the first page")
ASSERT(PE_ENTRY_RVA % 4 == 0, "entry must be ARM code")
