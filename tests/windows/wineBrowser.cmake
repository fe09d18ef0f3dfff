# The live bench's browser tests against the 64-bit adcboard-live-sim.exe serving on 127.0.0.1
# under wine64: tests/live/browser.mjs (the page in Debian's chromium, its figures, the API, a
# recording the Linux analyser measures, the end on SIGINT), security.mjs (other pages' commands
# refused, a link swapped into the record folder left alone) and viewers.mjs (ten tabs on one
# event stream, a browser over the viewer limit). stops.mjs is not among them: it stops the
# program with SIGTERM and SIGHUP, which Windows has no way to send.
#   -DEXE=adcboard-live-sim.exe -DLINUX_DIR=... -DNODE=... -DSOURCE_DIR=... -DWINE=...
#   -DWINESERVER=... -DWINEPREFIX=... -DWORK_BASE=...
include("${CMAKE_CURRENT_LIST_DIR}/../workDir.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")
adcboard_make_work_dir("${WORK_BASE}")
if(NOT EXISTS "${LINUX_DIR}/adcboard-analyse")
  message(FATAL_ERROR "no ${LINUX_DIR}/adcboard-analyse: build it (cmake --build --preset ci "
                      "--target adcboard-analyse)")
endif()
wine_start()
foreach(script browser security viewers)
  string(TIMESTAMP started "%s")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "ADCBOARD_WINE=${WINE}"
                          "ADCBOARD_WINE_PROGRAM=${EXE}"
                          "LIVE=${CMAKE_CURRENT_LIST_DIR}/wineExec.sh"
                          "ANALYSE=${LINUX_DIR}/adcboard-analyse" "WEB_DIR=${SOURCE_DIR}/web"
                          "WORK_BASE=${WORK_DIR}"
                          "${NODE}" "${SOURCE_DIR}/tests/live/${script}.mjs"
                  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status TIMEOUT 180)
  string(TIMESTAMP finished "%s")
  if(NOT status EQUAL 0)
    wine_fail("tests/live/${script}.mjs against ${EXE} under wine64: ${status}")
  endif()
  math(EXPR seconds "${finished} - ${started}")
  message(STATUS "tests/live/${script}.mjs under wine64: passed in ${seconds} s")
endforeach()
wine_stop()
file(REMOVE_RECURSE "${WORK_DIR}")
