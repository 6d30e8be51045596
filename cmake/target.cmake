# ARM cross build: every object of the image and the relocatable object the
# packing tool links against a payload.

find_program(PYTHON3 python3 REQUIRED)

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE GCC_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE LIBGCC_FILE OUTPUT_STRIP_TRAILING_WHITESPACE)

# No C library: the compiler's own freestanding headers, then lib/include,
# which declares the image's own string and memory routines.
set(FREESTANDING_FLAGS
  -nostdinc -isystem ${GCC_INCLUDE_DIR} -I${CMAKE_SOURCE_DIR}/lib/include
  -ffreestanding -nostdlib -fno-builtin
  -mfloat-abi=soft -mno-unaligned-access
  -fpie -fvisibility=hidden -include ${CMAKE_SOURCE_DIR}/lib/hidden.h
  -fno-zero-initialized-in-bss
  -ffunction-sections -fdata-sections
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  -fno-stack-protector -fno-common
  -Os -g -Wall -Wextra)
set(FREESTANDING_CXX_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
set(ARCH_V4_FLAGS -march=armv4t -marm)
set(ARCH_V7_FLAGS -march=armv7-a -marm)

# quelm_target_library(NAME ARCH v4|v7 [TEST] SOURCES ... [INCLUDES ...]
#                      [DEFINES ...] [OPTIONS ...]): objects built with the
# image's flags; part of the image unless TEST (a test program's own).
function(quelm_target_library name)
  cmake_parse_arguments(ARG "TEST" "ARCH" "SOURCES;INCLUDES;DEFINES;OPTIONS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  if(ARG_ARCH STREQUAL "v7")
    set(arch ${ARCH_V7_FLAGS})
  else()
    set(arch ${ARCH_V4_FLAGS})
  endif()
  target_compile_options(${name} PRIVATE ${arch} ${FREESTANDING_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${FREESTANDING_CXX_FLAGS}> ${ARG_OPTIONS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${ARG_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  if(NOT ARG_TEST)
    set_property(GLOBAL APPEND PROPERTY QUELM_IMAGE_OBJECT_LIBS ${name})
  endif()
endfunction()

# The two dependencies, unmodified, with the image's code-generation flags.
# Nearly every instruction from reset to the kernel is the decoder's: it is
# built for speed, -O3 (the benchmark's fastest; -O2 is slower than -Os),
# for about 1.6 KiB more code.
quelm_target_library(xz_embedded ARCH v4
  SOURCES ${XZ_DIR}/xz_dec_stream.c ${XZ_DIR}/xz_dec_lzma2.c ${XZ_DIR}/xz_dec_bcj.c
  INCLUDES ${CMAKE_SOURCE_DIR}/boot/xz ${XZ_DIR}
  OPTIONS -Wno-unused-parameter -Wno-implicit-fallthrough -O3)
quelm_target_library(libfdt ARCH v4
  SOURCES ${FDT_DIR}/fdt.c ${FDT_DIR}/fdt_ro.c ${FDT_DIR}/fdt_rw.c ${FDT_DIR}/fdt_sw.c
          ${FDT_DIR}/fdt_wip.c ${FDT_DIR}/fdt_empty_tree.c
  INCLUDES ${FDT_DIR}
  OPTIONS -Wno-sign-compare -Wno-unused-parameter)

foreach(dir lib boot efi tests/kernel image)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

# quelm_test_app(NAME SOURCES ... [INCLUDES ...]): NAME.img, the sample
# image whose PE entry is a test application.  The sources define
# uefi_boot_entry, which takes the place of the stub's (weakened), and may
# call any of the stub's modules, the stub's own entry among them under the
# name stub_uefi_boot_entry.  Generated headers may be listed as sources.
function(quelm_test_app name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})
  quelm_target_library(${name}_objects ARCH v7 TEST SOURCES ${ARG_SOURCES}
    INCLUDES ${FDT_DIR} ${ARG_INCLUDES})
  set(weak ${CMAKE_CURRENT_BINARY_DIR}/${name}-stub.o)
  set(boot ${CMAKE_CURRENT_BINARY_DIR}/${name}-boot.o)
  add_custom_command(OUTPUT ${boot}
    COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=uefi_boot_entry
            --add-symbol=stub_uefi_boot_entry=.text.uefi_boot_entry:0,global,function
            ${BOOT_OBJECT} ${weak}
    COMMAND ${CMAKE_LINKER} -r -o ${boot} ${weak} $<TARGET_OBJECTS:${name}_objects>
    DEPENDS boot_object ${BOOT_OBJECT} ${name}_objects $<TARGET_OBJECTS:${name}_objects>
    BYPRODUCTS ${weak}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the test application ${name} into the boot object")
  quelm_pack_image(${name} ${CMAKE_BINARY_DIR}/tests/kernel/sample-kernel.bin ${boot}
                   sample-kernel.elf)
endfunction()

# ARM programs of the tests: the firmware test applications, the cache and
# hypervisor-stub harnesses, and what the tests read of the image's objects.
# Their folders register the tests in the host build.
foreach(dir tests/cache tests/hyp tests/firmware tests/efi_pci tests/efi)
  add_subdirectory(${dir})
endforeach()
