# Fails when the linked sample kernel needs a run-time fix-up: any dynamic
# relocation, a PLT, or a GOT beyond the three reserved words the linker
# always puts in a position-independent link (nothing refers to those).
# Run with -DELF= -DREADELF=.  readelf's warnings (such as on the .dynamic
# section whose string table the linker script drops) are shown only when
# the check fails.
execute_process(COMMAND ${READELF} -W -S -r ${ELF}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${ELF}:\n${err}")
endif()
if(out MATCHES "Relocation section")
  message(FATAL_ERROR "${ELF} has run-time relocations:\n${out}${err}")
endif()
string(REGEX MATCHALL "\\.(got|plt)[^\n]*" tables "${out}")
foreach(t ${tables})
  if(NOT t MATCHES "[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+) ")
    message(FATAL_ERROR "cannot read the size of ${t}")
  endif()
  math(EXPR size "0x${CMAKE_MATCH_1}")
  if(t MATCHES "^\\.plt" AND size GREATER 0 OR size GREATER 12)
    message(FATAL_ERROR "${ELF} has a GOT or PLT in use: ${t}")
  endif()
endforeach()
