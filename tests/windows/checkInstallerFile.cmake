# The 32-bit installer, which this machine cannot run: a 32-bit Windows GUI program (so that
# it runs on 32-bit Windows too), made by NSIS.
#   -DSETUP=...-windows-i686-setup.exe -DOBJDUMP=i686-w64-mingw32-objdump
if(NOT EXISTS "${SETUP}")
  message(FATAL_ERROR "no ${SETUP}: cpack --preset windows-i686 makes it")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/pe.cmake")
pe_dump("${SETUP}" text)
foreach(pattern "file format pei-i386" "Magic[ \t]+010b" "Subsystem[ \t]+00000002")
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${SETUP} is not a 32-bit Windows GUI program (no \"${pattern}\" in "
                        "objdump -p)")
  endif()
endforeach()
file(STRINGS "${SETUP}" nullsoft LIMIT_COUNT 1 REGEX "Nullsoft")
if(NOT nullsoft)
  message(FATAL_ERROR "${SETUP} does not look like an NSIS installer (no Nullsoft in it)")
endif()
message(STATUS "${SETUP}: a 32-bit Windows GUI program, an NSIS installer")
