# The 64-bit adcboard-analyse.exe under wine64 against the Linux analyser, on one recording that
# the Linux recorder made on the simulated bench (tones, a harmonic, noise, a gain and a delay
# between channels): for each set of options, the same table on standard output (line ends
# aside) and a --json file (and --every's CSV) alike field by field within a relative 1e-9
# (compareJson.py). Then the same for seeded random draws of signals and options.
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
# Both analysers on one file: the options in the lists named LINUX_OPTIONS and WINDOWS_OPTIONS
# (--json added), the same exit status, table and JSON (compareJson.py) or a failure that says
# WHAT.
function(compare_analysers what linux_options windows_options tag)
  execute_process(COMMAND "${LINUX_DIR}/adcboard-analyse" ${${linux_options}} --json linux-${tag}.json
                  WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_VARIABLE table ERROR_VARIABLE linuxErr
                  RESULT_VARIABLE linuxStatus TIMEOUT 60)
  wine_run(out windowsStatus adcboard-analyse.exe ${${windows_options}} --json windows-${tag}.json)
  if(NOT linuxStatus STREQUAL "0" OR NOT windowsStatus STREQUAL "0")
    wine_fail("${what}: exit status ${linuxStatus} on Linux, ${windowsStatus} under wine\n"
              "${linuxErr}\n${out_stderr}")
  endif()
  if(NOT out STREQUAL table)
    wine_fail("${what}: the table under wine:\n${out}\non Linux:\n${table}")
  endif()
  execute_process(COMMAND "${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/compareJson.py"
                          linux-${tag}.json windows-${tag}.json
                  WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_VARIABLE compared RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    wine_fail("${what}: --json under wine is not the Linux analyser's:\n${compared}")
  endif()
  string(STRIP "${compared}" compared)
  message(STATUS "${what}: the same table; ${compared}")
endfunction()

# Each case's options, separated by spaces; PLATFORM becomes linux or windows.
set(cases "--fft-size 16384 --averages 4"
          "--fft-size 8192 --averages 8 --window hann --reference 0 --transfer --every 0.5 --csv PLATFORM-every.csv"
          "--fft-size 65536 --window flattop --band 20:10000 --full-scale 2.5")
set(n 0)
foreach(options IN LISTS cases)
  math(EXPR n "${n} + 1")
  foreach(platform linux windows)
    string(REPLACE PLATFORM ${platform} text "${options}")
    separate_arguments(${platform} UNIX_COMMAND "rec.wav ${text}")
  endforeach()
  compare_analysers("${options}" linux windows ${n})
endforeach()

# Then seeded random draws, each a file of its own made by the Linux test signal generator
# (makeSignalWav, the simulated bench's inputs): its rate, length, tones, harmonic, noise,
# nonlinearity, gains and delays, and the analysis's FFT size and window, drawn at random.
set(make_wav "${LINUX_DIR}/tests/analyse/makeSignalWav")
if(NOT EXISTS "${make_wav}")
  wine_fail("no ${make_wav}: build it (cmake --build --preset ci --target makeSignalWav)")
endif()
# A number from LO to HI (integers) from the seeded generator.
function(draw out lo hi)
  string(RANDOM LENGTH 6 ALPHABET 0123456789 digits)
  string(REGEX REPLACE "^0+([0-9])" "\\1" digits "${digits}")
  math(EXPR value "${lo} + ${digits} % (${hi} - ${lo} + 1)")
  set(${out} ${value} PARENT_SCOPE)
endfunction()
string(RANDOM LENGTH 1 RANDOM_SEED 2027 ignored)
set(rates 24414.0625 48828.125 97656.25 195312.5)
set(windows bh7 hann flattop)
foreach(d RANGE 1 6)
  draw(r 0 3)
  list(GET rates ${r} rate)
  draw(k 14 17)
  math(EXPR samples "1 << ${k}")
  draw(f 12 ${k})
  math(EXPR fft "1 << ${f}")
  draw(w 0 2)
  list(GET windows ${w} window)
  draw(channels 1 8)
  math(EXPR last "${channels} - 1")
  set(words "")
  foreach(c RANGE ${last})
    draw(hz 20 9000)
    draw(level 1 60)
    draw(gain 0 6)
    draw(delay 0 5000)
    list(APPEND words "tone=${c}:${hz}.${d}37:-${level}" "gain=${c}:-${gain}.5"
         "delay=${c}:${delay}.25")
  endforeach()
  draw(noise 100 140)
  draw(harmonic 60 120)
  draw(poly 60 110)
  draw(seed 1 100000)
  list(APPEND words "noise=-${noise}" "harmonic=3:-${harmonic}" "poly=2:-${poly}" "seed=${seed}")
  list(JOIN words "," words)
  set(what "draw ${d}: ${samples} samples at ${rate} Hz, --fft-size ${fft} --window ${window}, ${words}")
  execute_process(COMMAND "${make_wav}" draw.wav ${samples} "${words}" ${rate}
                  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    wine_fail("${what}: makeSignalWav failed (${status}):\n${err}")
  endif()
  set(options draw.wav --fft-size ${fft} --window ${window})
  compare_analysers("${what}" options options draw-${d})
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
