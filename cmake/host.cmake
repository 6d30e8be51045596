# Host build: unit tests (-m32, AddressSanitizer, UndefinedBehaviorSanitizer),
# the packing tool wrapper, and the emulated-boot tests.  The ARM image is a
# cross sub-build of this same tree.

include(ExternalProject)
enable_testing()

find_program(PYTHON3 python3 REQUIRED)
set(ARM_BUILD_DIR "${CMAKE_BINARY_DIR}/arm")
ExternalProject_Add(arm_image
  SOURCE_DIR "${CMAKE_SOURCE_DIR}"
  BINARY_DIR "${ARM_BUILD_DIR}"
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/arm-none-eabi.cmake
             -DDEPS_DIR=${DEPS_DIR}
  BUILD_ALWAYS 1
  INSTALL_COMMAND "")

# What the emulated and image tests use (all built by the ARM sub-build).
set(PACK_IMAGE "${CMAKE_BINARY_DIR}/pack-image")
set(SAMPLE_KERNEL "${ARM_BUILD_DIR}/tests/kernel/sample-kernel.bin")
set(SAMPLE_KERNEL_BIG "${ARM_BUILD_DIR}/tests/kernel/sample-kernel-big.bin")
set(SAMPLE_KERNEL_ELF "${ARM_BUILD_DIR}/tests/kernel/sample-kernel.elf")
set(SAMPLE_KERNEL_BIG_ELF "${ARM_BUILD_DIR}/tests/kernel/sample-kernel-big.elf")
set(SAMPLE_IMAGE "${ARM_BUILD_DIR}/image/sample.img")
set(SAMPLE_IMAGE_ELF "${ARM_BUILD_DIR}/image/sample.elf")
set(SAMPLE_IMAGE_BIG "${ARM_BUILD_DIR}/image/sample-big.img")
set(SAMPLE_IMAGE_BIG_ELF "${ARM_BUILD_DIR}/image/sample-big.elf")
configure_file(${CMAKE_SOURCE_DIR}/image/pack-image.in ${PACK_IMAGE}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE @ONLY)

set(HOST_FLAGS -m32 -g -O1 -fno-omit-frame-pointer
  -fsanitize=address,undefined -fno-sanitize-recover=all -Wall -Wextra)
add_compile_options(${HOST_FLAGS})
add_link_options(-m32 -fsanitize=address,undefined)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# quelm_host_test(NAME SOURCES ... [INCLUDES ...] [DEFINES ...])
function(quelm_host_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;DEFINES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${ARG_INCLUDES})
  target_compile_definitions(${name} PRIVATE QUELM_HOST_TEST=1 ${ARG_DEFINES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS host)
endfunction()

# The EFI stub's console and printing, which most of its modules' tests link.
set(EFI_SUPPORT_SOURCES
  ${CMAKE_SOURCE_DIR}/efi/console.cc ${CMAKE_SOURCE_DIR}/efi/format.cc
  ${CMAKE_SOURCE_DIR}/efi/options_state.cc ${CMAKE_SOURCE_DIR}/efi/system_table.cc)
# libfdt as the image uses it.  Source properties are per directory: a test
# folder that compiles these calls quelm_fdt_sources_here() first.
set(FDT_SOURCES ${FDT_DIR}/fdt.c ${FDT_DIR}/fdt_ro.c ${FDT_DIR}/fdt_rw.c ${FDT_DIR}/fdt_sw.c
                ${FDT_DIR}/fdt_wip.c ${FDT_DIR}/fdt_empty_tree.c)
function(quelm_fdt_sources_here)
  set_source_files_properties(${FDT_SOURCES} PROPERTIES
    COMPILE_OPTIONS "-Wno-sign-compare;-Wno-unused-parameter")
endfunction()

# quelm_device_trees(TARGET OUT_DIR_VAR DTS...): compile .dts sources with
# dtc at build time into <binary dir>/trees; OUT_DIR_VAR names that folder.
function(quelm_device_trees target out_dir_var)
  find_program(DTC dtc REQUIRED)
  set(tree_dir ${CMAKE_CURRENT_BINARY_DIR}/trees)
  set(trees)
  foreach(src ${ARGN})
    get_filename_component(name ${src} NAME_WE)
    add_custom_command(OUTPUT ${tree_dir}/${name}.dtb
      COMMAND ${CMAKE_COMMAND} -E make_directory ${tree_dir}
      COMMAND ${DTC} -q -I dts -O dtb -o ${tree_dir}/${name}.dtb ${src}
      DEPENDS ${src} VERBATIM)
    list(APPEND trees ${tree_dir}/${name}.dtb)
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${trees})
  set(${out_dir_var} ${tree_dir} PARENT_SCOPE)
endfunction()

# quelm_fuzz_test(NAME SOURCES ... [C_SOURCES ...] [INCLUDES ...]
#                 [SEEDS dir...] [ARGS ...] [DEPENDS target...])
# A libFuzzer target built -m32 with AddressSanitizer and UBSan by clang
# (the host build's compiler may be GCC), and a bounded run of it as a
# ctest test labelled fuzz.  A longer run:
#   <build>/tests/<dir>/NAME -max_total_time=3600 -timeout=5 <build>/tests/<dir>/NAME.corpus
function(quelm_fuzz_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;C_SOURCES;INCLUDES;SEEDS;ARGS;DEPENDS" ${ARGN})
  find_program(CLANG clang)
  find_program(CLANGXX clang++)
  if(NOT CLANG OR NOT CLANGXX)
    message(WARNING "clang not found: fuzz target ${name} is not built")
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(flags -m32 -g -O1 -fno-omit-frame-pointer
      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
      -DQUELM_HOST_TEST=1 -I${CMAKE_SOURCE_DIR})
  foreach(inc ${ARG_INCLUDES})
    list(APPEND flags -I${inc})
  endforeach()
  set(objects)
  foreach(src ${ARG_C_SOURCES})
    get_filename_component(base ${src} NAME_WE)
    add_custom_command(OUTPUT ${dir}/${name}.${base}.o
      COMMAND ${CLANG} ${flags} -c ${src} -o ${dir}/${name}.${base}.o
      DEPENDS ${src} VERBATIM)
    list(APPEND objects ${dir}/${name}.${base}.o)
  endforeach()
  add_custom_command(OUTPUT ${dir}/${name}
    COMMAND ${CLANGXX} ${flags} -fsanitize=fuzzer -std=c++20 ${ARG_SOURCES} ${objects}
            -o ${dir}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/${name}.corpus
    DEPENDS ${ARG_SOURCES} ${objects}
    IMPLICIT_DEPENDS CXX ${ARG_SOURCES}
    COMMENT "Building fuzz target ${name}" VERBATIM)
  add_custom_target(${name}_build ALL DEPENDS ${dir}/${name} ${ARG_DEPENDS})
  add_test(NAME ${name}
    COMMAND ${dir}/${name} -max_total_time=20 -timeout=5 -artifact_prefix=${dir}/
            ${ARG_ARGS} ${dir}/${name}.corpus ${ARG_SEEDS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# The shared test plumbing (tests/support), on every Python test's path.
set(TEST_PYTHONPATH "PYTHONPATH=${CMAKE_SOURCE_DIR}/tests")

# quelm_python_test(NAME TIMEOUT LABEL SCRIPT ARGS...): one ctest test that
# runs a Python script with the shared test plumbing on its path.
function(quelm_python_test name timeout label script)
  add_test(NAME ${name} COMMAND ${PYTHON3} ${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${timeout}
                       ENVIRONMENT "${TEST_PYTHONPATH}")
endfunction()

# quelm_runner_rows(PREFIX RUNNER TIMEOUT [LABEL LABEL] ARGS...): one ctest
# test PREFIX.<row>, labelled LABEL (qemu when not given), per row that
# `RUNNER --list` prints; each runs `RUNNER --row <row> ARGS...`.
function(quelm_runner_rows prefix runner timeout)
  cmake_parse_arguments(PARSE_ARGV 3 ARG "" "LABEL" "")
  if(NOT ARG_LABEL)
    set(ARG_LABEL qemu)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${TEST_PYTHONPATH} ${PYTHON3} ${runner} --list
                  OUTPUT_VARIABLE rows RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${runner} --list failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${runner})
  string(REPLACE "\n" ";" rows "${rows}")
  list(FILTER rows EXCLUDE REGEX "^$")
  foreach(name ${rows})
    quelm_python_test(${prefix}.${name} ${timeout} ${ARG_LABEL} ${runner}
                      --row ${name} ${ARG_UNPARSED_ARGUMENTS})
  endforeach()
endfunction()

# Every test layer has its folder under tests/; the sample kernel there is
# an ARM program and belongs to the cross build.
file(GLOB test_dirs RELATIVE ${CMAKE_SOURCE_DIR}/tests CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/*/CMakeLists.txt)
list(SORT test_dirs)
foreach(f ${test_dirs})
  get_filename_component(dir ${f} DIRECTORY)
  if(NOT dir STREQUAL "kernel")
    add_subdirectory(tests/${dir})
  endif()
endforeach()
