# The 64-bit adcboard-analyse.exe under wine64 against the Linux analyser, on one recording that
# the Linux recorder made on the simulated bench (tones, a harmonic, noise, a gain and a delay
# between channels): for each set of options, the same table on standard output (line ends
# aside) and a --json file (and --every's CSV) alike field by field within a relative 1e-9
# (compareJson.py).
#   -DEXE=adcboard-analyse.exe -DLINUX_DIR=<Linux build folder> -DWINE=... -DWINESERVER=...
#   -DWINEPREFIX=... -DPYTHON=... -DWORK_BASE=...
include("${CMAKE_CURRENT_LIST_DIR}/../workDir.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")
adcboard_make_work_dir("${WORK_BASE}")
foreach(program adcboard-record-sim adcboard-analyse)
  if(NOT EXISTS "${LINUX_DIR}/${program}")
    message(FATAL_ERROR "no ${LINUX_DIR}/${program}: build it (cmake --build --preset ci "
                        "--target ${program}), or name another Linux build with "
                        "-DADCBOARD_LINUX_BUILD_DIR=")
  endif()
endforeach()
file(COPY "${EXE}" DESTINATION "${WORK_DIR}")

# Three seconds of four channels, in real time.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env
          "ADCBOARD_SIM=tone=0:1000:-1,tone=1:1000:-1,tone=2:2500:-20,harmonic=3:-100,noise=-125,gain=1:-0.5,delay=1:20480.5"
          "${LINUX_DIR}/adcboard-record-sim" --quiet --no-realtime --samples 73243 --channels 4
          -o rec.wav
  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status ERROR_VARIABLE err TIMEOUT 60)
# 3: a busy machine made the real-time reader miss some of the stream, listed in the sidecar;
# the file still serves, since both analysers read the same one.
if(NOT status EQUAL 0 AND NOT status EQUAL 3)
  message(FATAL_ERROR "the Linux recorder failed (${status}):\n${err}")
endif()

wine_start()
# Each case's options, separated by spaces; PLATFORM becomes linux or windows.
set(cases "--fft-size 16384 --averages 4"
          "--fft-size 8192 --averages 8 --window hann --reference 0 --transfer --every 0.5 --csv PLATFORM-every.csv"
          "--fft-size 65536 --window flattop --band 20:10000 --full-scale 2.5")
set(n 0)
foreach(options IN LISTS cases)
  math(EXPR n "${n} + 1")
  foreach(platform linux windows)
    string(REPLACE PLATFORM ${platform} text "${options}")
    separate_arguments(${platform} UNIX_COMMAND "${text}")
  endforeach()
  execute_process(COMMAND "${LINUX_DIR}/adcboard-analyse" rec.wav ${linux} --json linux-${n}.json
                  WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_VARIABLE table ERROR_VARIABLE linuxErr
                  RESULT_VARIABLE linuxStatus TIMEOUT 60)
  wine_run(out windowsStatus adcboard-analyse.exe rec.wav ${windows} --json windows-${n}.json)
  if(NOT linuxStatus EQUAL 0 OR NOT windowsStatus EQUAL 0)
    wine_fail("${options}: exit status ${linuxStatus} on Linux, ${windowsStatus} under wine\n"
              "${linuxErr}\n${out_stderr}")
  endif()
  if(NOT out STREQUAL table)
    wine_fail("${options}: the table under wine:\n${out}\non Linux:\n${table}")
  endif()
  execute_process(COMMAND "${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/compareJson.py"
                          linux-${n}.json windows-${n}.json
                  WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_VARIABLE compared RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    wine_fail("${options}: --json under wine is not the Linux analyser's:\n${compared}")
  endif()
  string(STRIP "${compared}" compared)
  message(STATUS "${options}: the same table; ${compared}")
endforeach()
# --every's CSV, cell by cell.
execute_process(COMMAND "${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/compareJson.py" linux-every.csv
                        windows-every.csv
                WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_VARIABLE compared RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  wine_fail("--every's CSV under wine is not the Linux analyser's:\n${compared}")
endif()
string(STRIP "${compared}" compared)
message(STATUS "--every's CSV: ${compared}")
wine_stop()
file(REMOVE_RECURSE "${WORK_DIR}")
