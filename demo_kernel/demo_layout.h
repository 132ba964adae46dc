/* Layout of the demo kernel's header and entry record, shared by entry.S and
 * the C++ code. */
#ifndef KESTU_DEMO_LAYOUT_H
#define KESTU_DEMO_LAYOUT_H

#define DEMO_KERNEL_MAGIC 0x4f4d4544  /* "DEMO" */
#define DEMO_HEADER_SIZE_OFFSET 0x08
#define DEMO_HEADER_CRC_OFFSET 0x0c
#define DEMO_CRC_START 0x10           /* the CRC covers the image from here */

#endif
