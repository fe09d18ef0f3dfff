# Running Windows programs under wine64 from a CMake script: the prefix of the tests (created
# once, without a display and without the Mono and Gecko installers), a server kept up while
# the script runs many programs, and stopped at the end or on a failure.
#   WINE, WINESERVER, WINEPREFIX and WORK_DIR set by the caller. wine_start() first.
# winemenubuilder off: wine would otherwise copy each Start-menu entry an installer makes into
# this machine's own menus (~/.local/share/applications).
set(wine_env WINEPREFIX=${WINEPREFIX} WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=" WINEARCH=win64 DISPLAY=)

function(wine_stop)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "${WINESERVER}" -k
                  OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
endfunction()

function(wine_fail message)
  wine_stop()
  message(FATAL_ERROR "${message}")
endfunction()

# The prefix, created the first time.
function(wine_make_prefix)
  if(NOT EXISTS "${WINEPREFIX}/system.reg")
    message(STATUS "creating the wine prefix ${WINEPREFIX} (once)")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "${WINE}" wineboot --init
                    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_VARIABLE err
                    RESULT_VARIABLE status TIMEOUT 240)
    if(NOT EXISTS "${WINEPREFIX}/system.reg")
      wine_fail("wineboot --init did not create ${WINEPREFIX} (${status}):\n${err}")
    endif()
  endif()
endfunction()

# The prefix, and a server that stays between programs (each would otherwise start its own).
function(wine_start)
  wine_make_prefix()
  # Its output to files: the server goes on in the background, and a pipe it held would keep
  # this call waiting for it.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "${WINESERVER}" -p
                  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null TIMEOUT 30)
  # The first program starts wine's services, which stay with the server and keep that
  # program's standard handles: a program of no interest, its output to /dev/null, so that
  # the programs under test may write to pipes.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "${WINE}" cmd.exe /c exit
                  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null TIMEOUT 120)
endfunction()

# Runs PROGRAM ARGS... in WORK_DIR: standard output (CR LF read as LF) into `out`, the exit
# status into `status`, standard error into `out`_stderr.
# Through files, which no process of wine's can hold open.
function(wine_run out status)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "${WINE}" ${ARGN}
                  WORKING_DIRECTORY "${WORK_DIR}" INPUT_FILE /dev/null
                  OUTPUT_FILE "${WORK_DIR}/.wine-stdout" ERROR_FILE "${WORK_DIR}/.wine-stderr"
                  RESULT_VARIABLE result TIMEOUT 120)
  file(READ "${WORK_DIR}/.wine-stdout" stdout)
  file(READ "${WORK_DIR}/.wine-stderr" stderr)
  file(REMOVE "${WORK_DIR}/.wine-stdout" "${WORK_DIR}/.wine-stderr")
  string(REPLACE "\r\n" "\n" stdout "${stdout}")
  string(REPLACE "\r\n" "\n" stderr "${stderr}")
  set(${out} "${stdout}" PARENT_SCOPE)
  set(${out}_stderr "${stderr}" PARENT_SCOPE)
  set(${status} "${result}" PARENT_SCOPE)
endfunction()

# The same, failing unless the exit status is 0.
function(wine_check out)
  wine_run(stdout status ${ARGN})
  if(NOT status STREQUAL "0")
    wine_fail("${ARGN} under wine64: exit status ${status}\n${stdout}${stdout_stderr}")
  endif()
  set(${out} "${stdout}" PARENT_SCOPE)
endfunction()

# Waits until every program in the prefix has ended and the server has written the registry
# out (an NSIS uninstaller copies itself to the temporary folder, starts the copy and returns).
# Only without wine_start's server, which stays up.
function(wine_wait)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "${WINESERVER}" -w
                  RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status STREQUAL "0")
    wine_fail("wineserver -w: ${status} (a program under wine did not end within 120 s)")
  endif()
endfunction()
