# Runs the 64-bit adcboard.exe once under wine64, in real time (about 4.5 s), with the simulated
# FTD2XX.dll beside it, and checks what a bench engineer on Windows sees: the six progress
# lines, exit status 0 and a 32-line dataBuffer.txt with CR LF line ends. The program's C
# runtime writes its standard output in text mode on Windows, so those lines end in CR LF too
# (that is the program, not wine's console): both files are held to CR LF.
#
# Wine runs in a prefix of its own under the build folder, without a display and without the
# Mono and Gecko installers; its server is stopped when the run is over.
include("${CMAKE_CURRENT_LIST_DIR}/../workDir.cmake")
adcboard_make_work_dir("${WORK_BASE}")
file(COPY "${EXE}" "${DLL}" DESTINATION "${WORK_DIR}")
file(WRITE "${WORK_DIR}/dataBuffer.txt" "left from an earlier run\n")

include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")

wine_start()

string(TIMESTAMP started "%s")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ADCBOARD_SIM_LOG=simlog.txt
                        "${WINE}" adcboard.exe
                WORKING_DIRECTORY "${WORK_DIR}" INPUT_FILE /dev/null
                OUTPUT_FILE "${WORK_DIR}/stdout.txt" ERROR_VARIABLE err RESULT_VARIABLE status
                TIMEOUT 120)
string(TIMESTAMP finished "%s")
wine_stop()

# Reads a text file as LF-separated text into `text` and sets `crlf` if every line ends in
# CR LF and there is no other CR. (execute_process and file(READ) both drop the CR of a CR LF,
# so the line ends are counted in the raw bytes.)
function(read_text file text crlf)
  file(READ "${file}" content)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${hex}")
  string(REGEX MATCHALL "0d 0a " pairs "${bytes}")
  string(REGEX MATCHALL "0a " lfs "${bytes}")
  string(REGEX MATCHALL "0d " crs "${bytes}")
  list(LENGTH pairs npairs)
  list(LENGTH lfs nlfs)
  list(LENGTH crs ncrs)
  set(${text} "${content}" PARENT_SCOPE)
  if(npairs GREATER 0 AND npairs EQUAL nlfs AND npairs EQUAL ncrs)
    set(${crlf} ON PARENT_SCOPE)
  else()
    set(${crlf} OFF PARENT_SCOPE)
  endif()
endfunction()

read_text("${WORK_DIR}/stdout.txt" out out_crlf)

file(READ "${CMAKE_CURRENT_LIST_DIR}/../golden/workingBench.txt" expected)
if(NOT status STREQUAL "0")
  wine_fail("exit status ${status}, expected 0\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT out STREQUAL expected)
  wine_fail("standard output:\n${out}\nexpected:\n${expected}\nstderr:\n${err}")
endif()
if(NOT out_crlf)
  wine_fail("standard output does not end every line in CR LF")
endif()

read_text("${WORK_DIR}/dataBuffer.txt" dump dump_crlf)
set(pattern "^")
foreach(i RANGE 31)
  string(APPEND pattern "dataBuffer\\[${i}\\] is: [0-9]+\n")
endforeach()
if(NOT dump MATCHES "${pattern}$")
  wine_fail("dataBuffer.txt:\n${dump}\nexpected 32 lines 'dataBuffer[i] is: N', i = 0..31")
endif()
if(NOT dump_crlf)
  wine_fail("dataBuffer.txt does not end every line in CR LF")
endif()

# The simulated module's log shows the arguments arriving intact through the import table,
# and its summary that the ADC heard both register writes.
file(READ "${WORK_DIR}/simlog.txt" log)
foreach(call "FT_OpenEx\\([^\n]*\"UM232H\", flags 2\\) = 0"
             "FT_SetTimeouts\\([^\n]*read 5000 ms, write 1000 ms\\) = 0"
             "FT_Read\\([^\n]*wanted 50, returned 50\\) = 0"
             "FT_Close\\([^\n]*\\) = 0\nadc: transfers heard: 0x9E0190 0x9E01B0\n")
  if(NOT log MATCHES "${call}")
    wine_fail("the simulated module's log has no line matching ${call}:\n${log}")
  endif()
endforeach()

math(EXPR seconds "${finished} - ${started}")
if(seconds LESS 4)
  wine_fail("the run took ${seconds} s; its pauses alone take 4.54 s")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "adcboard.exe under wine64: six lines, exit 0, 32 CR LF dump lines, ${seconds} s")
