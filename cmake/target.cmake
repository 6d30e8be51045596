# ARM cross build: every object of the image and the relocatable object the
# packing tool links against a payload.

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

# quelm_target_library(NAME ARCH v4|v7 SOURCES ... [INCLUDES ...])
function(quelm_target_library name)
  cmake_parse_arguments(ARG "" "ARCH" "SOURCES;INCLUDES;DEFINES;OPTIONS" ${ARGN})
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
  set_property(GLOBAL APPEND PROPERTY QUELM_IMAGE_OBJECT_LIBS ${name})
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
