# Checks the simulated FTD2XX.dll of one Windows build: it exports exactly the seven D2XX
# functions, under their plain names (no __stdcall size) and at the vendor's ordinals, and
# needs no DLL of the compiler's runtime.
include(${CMAKE_CURRENT_LIST_DIR}/pe.cmake)
pe_dump("${DLL}" text)
pe_check_dlls("${text}" "${DLL}" OFF)
pe_exports("${text}" seen)
set(expected ${D2XX_ORDINALS})
list(SORT expected)
list(SORT seen)
if(NOT seen STREQUAL expected)
  message(FATAL_ERROR "${DLL} exports:\n  ${seen}\nexpected:\n  ${expected}")
endif()
message(STATUS "${DLL}: ${seen}")
