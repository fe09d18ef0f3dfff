# Running Windows programs under wine64 for the checks here: in the prefix WINEPREFIX, without
# a display and without the Mono and Gecko installers, with WINE (the wine64 loader),
# WINESERVER and WORK_DIR (where the programs run) set by the caller.

# winemenubuilder off: wine would otherwise copy each Start-menu entry into this machine's own
# menus (~/.local/share/applications).
set(wine_env WINEPREFIX=${WINEPREFIX} WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=" WINEARCH=win64 DISPLAY=)
function(stop_wine)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "${WINESERVER}" -k
                  OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
endfunction()
function(fail message)
  stop_wine()
  message(FATAL_ERROR "${message}")
endfunction()
# Runs a Windows program under wine64 and sets `out` to its standard output.
function(run_wine out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "${WINE}" ${ARGN}
                  WORKING_DIRECTORY "${WORK_DIR}" INPUT_FILE /dev/null OUTPUT_VARIABLE stdout
                  ERROR_VARIABLE stderr RESULT_VARIABLE status TIMEOUT 120)
  string(REPLACE "\r\n" "\n" stdout "${stdout}")
  if(NOT status STREQUAL "0")
    fail("${ARGN} under wine64: exit status ${status}\n${stdout}${stderr}")
  endif()
  set(${out} "${stdout}" PARENT_SCOPE)
endfunction()
# Waits until every program in the prefix has ended and the server has written the registry
# out (an NSIS uninstaller copies itself to the temporary folder, starts the copy and returns).
function(wait_wine)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} "${WINESERVER}" -w
                  RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status STREQUAL "0")
    fail("wineserver -w: ${status} (a program under wine did not end within 120 s)")
  endif()
endfunction()
# Creates the prefix the first time.
function(make_wine_prefix)
  if(NOT EXISTS "${WINEPREFIX}/system.reg")
    message(STATUS "creating the wine prefix ${WINEPREFIX} (once)")
    run_wine(ignored wineboot --init)
    wait_wine()
  endif()
endfunction()
