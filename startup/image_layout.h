/* The image's layout facts, written once: the link script (image.ld.S), the
 * start-up code, the header's extension table and the EFI stub's placement
 * all include this file.
 *
 * Plain #defines of plain numbers, as the C preprocessor in front of C++,
 * assembly and the link script all take them: no casts, no suffixes, no
 * C-only syntax. */
#ifndef KESTU_STARTUP_IMAGE_LAYOUT_H
#define KESTU_STARTUP_IMAGE_LAYOUT_H

/* Where the kernel goes above the start of RAM: the kernel destination is the
 * (2 MiB-aligned) RAM start plus this. */
#define KERNEL_DEST_OFFSET 0x8000

/* boot_stack, directly above the zero-initialised data, and the bump heap
 * directly above its top. The image size that the PE header declares reaches
 * the heap's end: firmware then holds all of it for the image, and nothing
 * it has placed (before or after the load) lies where the unpacking writes. */
#define BOOT_STACK_SIZE 0x1000
#define BOOT_HEAP_SIZE 0x10000

/* The first-level page table that the cache code builds when it turns the
 * MMU on: 16 KiB just below the kernel destination. */
#define PAGE_TABLE_SIZE 0x4000

/* The self-copy lands at the kernel's end plus this, aligned down to 256
 * bytes, so at least 0x801 bytes above the kernel's end: the code that runs
 * while copying must end less than 0x800 bytes above apply_load_offset (the
 * link script checks it). */
#define COPY_SLACK 0x900

/* The caches go on only after the clear of the zero-initialised data when
 * the kernel destination lies above the running code and less than this
 * (1 MiB + 16 KiB less 8 bytes) above the end of that data: the page table
 * below the destination would fall on code, data, stack or heap still in
 * use. */
#define DEFERRED_CACHE_SPAN 0x103ff8

#endif
