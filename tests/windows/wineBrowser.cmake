# The live bench's browser test (tests/live/browser.mjs: the page in Debian's chromium, its
# figures, the API, a recording the Linux analyser measures) against the 64-bit
# adcboard-live-sim.exe serving on 127.0.0.1 under wine64.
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
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "ADCBOARD_WINE=${WINE}"
                        "ADCBOARD_WINE_PROGRAM=${EXE}"
                        "LIVE=${CMAKE_CURRENT_LIST_DIR}/wineExec.sh"
                        "ANALYSE=${LINUX_DIR}/adcboard-analyse" "WEB_DIR=${SOURCE_DIR}/web"
                        "WORK_BASE=${WORK_DIR}"
                        "${NODE}" "${SOURCE_DIR}/tests/live/browser.mjs"
                WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status TIMEOUT 240)
wine_stop()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tests/live/browser.mjs against ${EXE} under wine64: ${status}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
