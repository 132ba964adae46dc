/* The boot image: linked at address 0, run wherever it is loaded.
 *
 * File and memory, in this order:
 *   0x0000  header page: boot-image header and PE/COFF header (header.S)
 *   0x1000  code: the hand-written start-up code first, in a fixed order,
 *           then all compiled code
 *           read-only data: the extension table first
 *           kernel_payload (one XZ stream) and payload_size_word behind it
 *           zeros up to the next 4 KiB boundary
 *           initialised data: got_table first; rounded up to 512; the file ends
 *   (not in the file) zero-initialised data, boot_stack (4 KiB), and above
 *           its top the 64 KiB heap.
 * File offsets, link addresses and PE relative virtual addresses are the same
 * numbers. The ASSERTs at the end hold every layout fact the start-up code
 * and the loaders rely on: a wrong layout fails the link, not the boot.
 *
 * The build runs this file through the C preprocessor (-P) first, for the
 * sizes and distances of startup/image_layout.h, which the start-up code and
 * the EFI stub include too. */

#include "startup/image_layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_image_header)

/* The layout facts of image_layout.h, published as absolute symbols for the
 * tests and benchmarks that predict where the image runs: the kernel's
 * offset above the start of RAM, the stack and heap sizes, the slack above
 * the kernel's end at which the self-copy lands (before rounding down to
 * 256 bytes), and the span above kestu_bss_end within which a kernel
 * destination makes the start-up code defer the caches. */
kestu_kernel_dest_offset = ABSOLUTE(KERNEL_DEST_OFFSET);
kestu_boot_stack_size = ABSOLUTE(BOOT_STACK_SIZE);
kestu_boot_heap_size = ABSOLUTE(BOOT_HEAP_SIZE);
kestu_copy_slack = ABSOLUTE(COPY_SLACK);
kestu_deferred_cache_span = ABSOLUTE(DEFERRED_CACHE_SPAN);

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.kestu.header))
    . = 0x1000;
    /* The start-up code, in the order its copy, cleans and overlap test
     * depend on. */
    KEEP(*(.text.kestu.1_entry))        /* boot_entry .. decompress_and_enter_kernel, layout words */
    KEEP(*(.text.kestu.2_cache_enable)) /* enable_caches and the enable routines */
    startup_cleaned_stretch = .;
    KEEP(*(.text.kestu.3_cache_ops))    /* run_cache_operation, table, disable and clean routines */
    startup_clean_routines_end = .;
    KEEP(*(.text.kestu.4_kernel_entry)) /* kernel_entry_hyp_vectors .. continue_boot_from_uefi */
    startup_cleaned_stretch_end = .;
    KEEP(*(.text.kestu.5_hyp))          /* prepare_hyp_mode .. hyp_trap_vectors */
    startup_code_end = .;
    *(.text .text.*)
    . = ALIGN(4);
    image_rodata_start = .;
    KEEP(*(.rodata.kestu.extension_table))
    *(.rodata .rodata.*)
    kernel_payload_start_marker = .;
    KEEP(*(.kestu.payload))             /* kernel_payload, payload_size_word */
    . = ALIGN(0x1000);
  }

  .data : {
    got_table = .;
    *(.got) *(.igot)
    got_table_end = .;
    /* The linker's reserved words of a dynamic link: nothing reads them. */
    *(.got.plt) *(.igot.plt)
    /* Data that holds absolute addresses (the compiler's .data.rel*): none
     * may exist, as nothing rebases it (ASSERT below). */
    image_absolute_pointers_start = .;
    *(.data.rel.ro .data.rel.ro.* .data.rel .data.rel.*)
    image_absolute_pointers_end = .;
    *(.data .data.*)
    . = ALIGN(512);
  }
  image_file_end = .;

  .bss (NOLOAD) : {
    kestu_bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    kestu_bss_end = .;
  }

  .boot_stack (NOLOAD) : {
    boot_stack = .;
    . += BOOT_STACK_SIZE;
    boot_stack_top = .;
  }
  boot_heap_end = boot_stack_top + BOOT_HEAP_SIZE;

  /* The PE/COFF header's sizes (header.S): ".text" from 0x1000 to the
   * initialised data; ".data" in the file to the file's end and in memory to
   * the heap's end rounded up to 512, so that firmware loading the image
   * holds the memory its unpacking uses. */
  pe_text_size = ABSOLUTE(got_table) - 0x1000;
  pe_image_size = ALIGN(ABSOLUTE(boot_heap_end), 512);
  pe_data_virtual_size = pe_image_size - ABSOLUTE(got_table);
  pe_data_raw_size = ABSOLUTE(image_file_end) - ABSOLUTE(got_table);

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  /* Debug information, for gdb on the ELF; not in the raw image. */
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.*) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_frame 0 : { *(.debug_frame) }
  .symtab 0 : { *(.symtab) }
  .strtab 0 : { *(.strtab) }
  .shstrtab 0 : { *(.shstrtab) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp)
                *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.rel.dyn) *(.rela.dyn) }
}

/* Header page and the start of the code. */
ASSERT(boot_image_header == 0, "the boot-image header must open the file")
ASSERT(pe_coff_header == 0x40, "the PE header must lie at offset 0x40")
ASSERT(pe_coff_header_end == 0x138, "the PE header must be 248 bytes")
ASSERT(boot_header_page_end <= 0x1000, "the header page overflows 4 KiB")
ASSERT(boot_entry == 0x1000, "boot_entry must be the first byte of the code")

/* Start-up code order: entry, overlap test, fix-up, clear; layout words;
 * enable routines; one stretch from the cache dispatch to the continuation;
 * HYP support. */
ASSERT(boot_entry < check_overlap_and_relocate && check_overlap_and_relocate < apply_load_offset &&
       apply_load_offset < decompress_and_enter_kernel && decompress_and_enter_kernel < image_layout_words &&
       image_layout_words < enable_caches && enable_caches < startup_cleaned_stretch,
       "start-up code out of order")
ASSERT(run_cache_operation == startup_cleaned_stretch, "run_cache_operation must open the cleaned stretch")
ASSERT(processor_cache_table < disable_caches && disable_caches < clean_caches_range &&
       clean_caches_range < startup_clean_routines_end, "cache routines out of order")
ASSERT(kernel_entry_hyp_vectors == ALIGN(startup_clean_routines_end, 32),
       "kernel_entry_hyp_vectors must follow the clean routines")
ASSERT(jump_to_kernel == kernel_entry_hyp_vectors + 0x20, "jump_to_kernel must follow kernel_entry_hyp_vectors")
ASSERT(jump_to_kernel < hyp_mmu_off_and_jump && hyp_mmu_off_and_jump < continue_boot_from_uefi &&
       continue_boot_from_uefi_end == startup_cleaned_stretch_end, "kernel entry code out of order")
ASSERT(prepare_hyp_mode >= startup_cleaned_stretch_end && prepare_hyp_mode < hyp_call_handler &&
       hyp_call_handler < request_hyp_vector_base && request_hyp_vector_base < hyp_trap_vectors &&
       hyp_trap_vectors < startup_code_end, "HYP support out of order")
ASSERT((kernel_entry_hyp_vectors % 32) == 0 && (hyp_trap_vectors % 32) == 0,
       "HYP vector tables must lie on 32-byte boundaries")
/* The self-copy lands at least 0x801 bytes above apply_load_offset; the code
 * that runs while and right after copying must end below that. */
ASSERT(startup_clean_routines_end - apply_load_offset < COPY_SLACK - 0x100,
       "the clean routines end too far above apply_load_offset for the copy's slack")
/* apply_load_offset loads the first five words of image_layout_words with
 * one ldm: its own link address, the zero-initialised data's bounds and
 * got_table's bounds, in this order. The distance words behind them are
 * read through their own labels. */
ASSERT(layout_bss_start == image_layout_words + 4 && layout_bss_end == image_layout_words + 8 &&
       layout_got_start == image_layout_words + 12 && layout_got_end == image_layout_words + 16 &&
       layout_distances == image_layout_words + 20,
       "image_layout_words out of order: apply_load_offset reads its five words with one ldm")

/* Read-only data, payload, data. */
ASSERT(image_extension_table == image_rodata_start && (image_extension_table % 4) == 0,
       "the extension table must open the read-only data")
ASSERT(kernel_payload_start_marker == kernel_payload, "the payload must follow the read-only data")
ASSERT(payload_end == payload_size_word + 4, "the size word must end the payload")
ASSERT(ALIGN(payload_end, 0x1000) == got_table, "the initialised data must begin at the next 4 KiB boundary after the payload")
ASSERT((got_table % 0x1000) == 0, "the initialised data must be 4 KiB aligned")
ASSERT((image_file_end % 512) == 0, "the file must end on a 512-byte boundary")
ASSERT(image_absolute_pointers_end == image_absolute_pointers_start,
       "initialised data holds absolute addresses: the image would not run where it is loaded")
ASSERT(kestu_bss_start == image_file_end && (kestu_bss_start % 8) == 0,
       "the zero-initialised data must follow the file's end")
ASSERT(boot_stack == kestu_bss_end && (boot_stack_top % 8) == 0, "boot_stack must follow the zero-initialised data")
