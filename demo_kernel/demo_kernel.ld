/* The demo kernel: linked at 0, runs anywhere (position-independent code, no
 * absolute addresses in its data), raw binary of exactly DEMO_KERNEL_SIZE
 * bytes (set with --defsym), then a stack beyond the file. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.* .data .data.* .bss .bss.* COMMON)
    KEEP(*(.rodata.bulk))
    . = DEMO_KERNEL_SIZE;
  }
  __demo_image_size = SIZEOF(.text);
  /* Anything that holds link-time addresses would be wrong at run time. */
  .must_be_empty : { *(.got .got.* .data.rel.ro* .rel.* .init_array* .fini_array*) }
  ASSERT(SIZEOF(.must_be_empty) == 0, "demo kernel: data with absolute addresses")
  .stack (NOLOAD) : ALIGN(16) {
    . += 0x10000;
    __demo_stack_top = .;
  }
  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
