/* Sizes fixed when the image is built, shared by the start code, the
 * linker script, the EFI stub and the tests.  Plain constants, for
 * assembly, the linker script and C++ alike. */
#pragma once

#define KERNEL_LOAD_OFFSET 0x8000   /* kernel = memory start + this */
/* The start of memory for the kernel (boot-loader road) and the kernel's
 * base (UEFI road) are multiples of this. */
#define KERNEL_BASE_ALIGNMENT 0x200000
#define STACK_SIZE 0x1000
#define HEAP_SIZE 0x10000
#define PAGE_DIRECTORY_SIZE 0x4000  /* first-level table below the kernel */
/* On the UEFI road the EFI stub reserves KERNEL_REGION_SIZE bytes from the
 * kernel's base + KERNEL_REGION_OFFSET.  The kernel, zero-initialised data
 * included, may fill what lies of it from base + KERNEL_LOAD_OFFSET. */
#define KERNEL_REGION_OFFSET 0x3000
#define KERNEL_REGION_SIZE 0x2000000
#define KERNEL_REGION_CAPACITY (KERNEL_REGION_SIZE + KERNEL_REGION_OFFSET - KERNEL_LOAD_OFFSET)
#define ZERO_DATA_SIZE 1048         /* the start code's zero-initialised data */
#define MEMORY_START_MASK 0xf8000000
/* Caches are deferred while the kernel address lies between the running
 * deferral test and the end of the zero-initialised data plus this. */
#define CACHE_DEFERRAL_WINDOW 0x103ff8
#define COPY_MARGIN 0x900
/* The machine number the kernel receives on the UEFI road. */
#define UEFI_MACHINE_NUMBER 0xffffffff
