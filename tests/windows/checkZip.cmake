# The Windows zip as a user gets it: unpacked into an empty folder, it holds one folder with
# the programs, README-Windows.txt, LICENSE.txt and licences/ with the licence of each library
# linked in (all with CR LF line ends) and nothing else.
# With WINE given (the 64-bit zip), its programs run there under wine64: each answers
# --version, and adcboard-sim.exe makes its fixed run; adcboard.exe runs with an FTD2XX.dll
# put beside it, as the README tells a user to do (here the simulated bench's DLL stands in for
# the vendor's).
#   -DZIP=... -DNAME=adcboard-1.0-windows-x86_64 -DWORK_BASE=... [-DWINE=... -DWINESERVER=...
#   -DWINEPREFIX=... -DDLL=...]
include("${CMAKE_CURRENT_LIST_DIR}/../workDir.cmake")
adcboard_make_work_dir("${WORK_BASE}")
if(NOT EXISTS "${ZIP}")
  message(FATAL_ERROR "no ${ZIP}: cpack --preset windows-<arch> makes it")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${ZIP}" WORKING_DIRECTORY "${WORK_DIR}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()
file(GLOB_RECURSE files RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
list(SORT files)
set(programs adcboard adcboard-sim adcboard-record adcboard-record-sim adcboard-analyse
             adcboard-live adcboard-live-sim)
list(TRANSFORM programs APPEND ".exe" OUTPUT_VARIABLE expected)
set(licences libsndfile-LGPL-2.1 cpp-httplib CLI11 nlohmann-json pocketfft mingw-w64-runtime
             gcc-runtime)
list(TRANSFORM licences PREPEND "licences/")
list(TRANSFORM licences APPEND ".txt")
list(APPEND expected LICENSE.txt README-Windows.txt ${licences})
list(TRANSFORM expected PREPEND "${NAME}/")
list(SORT expected)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "${ZIP} holds:\n  ${files}\nexpected:\n  ${expected}")
endif()
set(dir "${WORK_DIR}/${NAME}")
foreach(text README-Windows.txt LICENSE.txt ${licences})
  file(READ "${dir}/${text}" hex HEX)
  string(REGEX MATCHALL "0d0a" crlf "${hex}")
  string(REGEX MATCHALL "0a" lf "${hex}")
  list(LENGTH crlf ncrlf)
  list(LENGTH lf nlf)
  if(ncrlf EQUAL 0 OR NOT ncrlf EQUAL nlf)
    message(FATAL_ERROR "${text}: not every line ends in CR LF")
  endif()
endforeach()

if(NOT WINE)
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(STATUS "${NAME}.zip: the programs, README-Windows.txt, LICENSE.txt and licences/")
  return()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")
# The programs run in the unpacked folder.
set(work "${WORK_DIR}")
set(WORK_DIR "${dir}")

wine_start()
file(COPY "${DLL}" DESTINATION "${dir}")
foreach(program IN LISTS programs)
  wine_check(out ${program}.exe --version)
  if(NOT out MATCHES "^adcboard[-a-z]* [0-9]")
    wine_fail("${program}.exe --version printed: ${out}")
  endif()
endforeach()
wine_check(out adcboard-sim.exe)
file(READ "${CMAKE_CURRENT_LIST_DIR}/../golden/workingBench.txt" golden)
if(NOT out STREQUAL golden)
  wine_fail("adcboard-sim.exe from the zip printed:\n${out}\nexpected:\n${golden}")
endif()
wine_stop()
file(REMOVE_RECURSE "${work}")
message(STATUS "${NAME}.zip: its files; under wine64 every program answers --version and "
               "adcboard-sim.exe prints its six lines")
