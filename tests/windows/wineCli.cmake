# The command-line table of tests/cli/argumentsTest.py run against every 64-bit .exe under
# wine64: --help, --version and each bad input, with the same messages on standard output and
# standard error (line ends aside) and the same exit statuses as the Linux programs, and no
# D2XX call made. The programs run from one folder with the simulated FTD2XX.dll beside them
# (the real programs load it, and would not start without one).
#   -DBUILD_DIR=<windows-x86_64 build> -DLINUX_DIR=<Linux build> -DVERSION=... -DPYTHON=...
#   -DWINE=... -DWINESERVER=... -DWINEPREFIX=... -DWORK_BASE=...
include("${CMAKE_CURRENT_LIST_DIR}/../workDir.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")
adcboard_make_work_dir("${WORK_BASE}")
set(programs adcboard adcboard-sim adcboard-record adcboard-record-sim adcboard-analyse
             adcboard-live adcboard-live-sim)
foreach(program IN LISTS programs)
  if(NOT EXISTS "${BUILD_DIR}/${program}.exe" OR NOT EXISTS "${LINUX_DIR}/${program}")
    message(FATAL_ERROR "no ${BUILD_DIR}/${program}.exe or ${LINUX_DIR}/${program}: build both")
  endif()
  file(COPY "${BUILD_DIR}/${program}.exe" DESTINATION "${WORK_DIR}")
endforeach()
file(COPY "${BUILD_DIR}/sim-ftd2xx/FTD2XX.dll" DESTINATION "${WORK_DIR}")
wine_start()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "ADCBOARD_EMULATOR=${WINE}"
                        ADCBOARD_EXE_SUFFIX=.exe "ADCBOARD_COMPARE_WITH=${LINUX_DIR}"
                        "${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/../cli/argumentsTest.py"
                        "${WORK_DIR}" ${VERSION} ${programs}
                RESULT_VARIABLE status TIMEOUT 600)
wine_stop()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the command-line table under wine64: ${status}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
