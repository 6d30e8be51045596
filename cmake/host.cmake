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
