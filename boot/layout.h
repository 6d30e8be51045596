/* Sizes fixed when the image is built, shared by the start code, the
 * linker script and the tests. */
#pragma once

#define KERNEL_LOAD_OFFSET 0x8000   /* kernel = memory start + this */
#define STACK_SIZE 0x1000
#define HEAP_SIZE 0x10000
#define PAGE_DIRECTORY_SIZE 0x4000  /* first-level table below the kernel */
#define ZERO_DATA_SIZE 1048         /* the start code's zero-initialised data */
#define MEMORY_START_MASK 0xf8000000
/* Caches are deferred while the kernel address lies between the running
 * deferral test and the end of the zero-initialised data plus this. */
#define CACHE_DEFERRAL_WINDOW 0x103ff8
#define COPY_MARGIN 0x900
#define UEFI_MACHINE_NUMBER 0xffffffff
