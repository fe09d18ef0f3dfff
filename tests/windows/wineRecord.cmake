# Runs the 64-bit adcboard-record.exe once under wine64, in real time, with the simulated
# FTD2XX.dll beside it: one second of four channels into a WAV file. Checks exit status 0 (or
# 3 with the losses in the sidecar, when this machine is so busy that the reader thread misses
# the simulated module's 42 ms of buffer), nothing on standard output, and a file that
# Python's soundfile reads with the samples asked for and the sidecar's exact rate.
include("${CMAKE_CURRENT_LIST_DIR}/../workDir.cmake")
adcboard_make_work_dir("${WORK_BASE}")
file(COPY "${EXE}" "${DLL}" DESTINATION "${WORK_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")
wine_start()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env}
                        "${WINE}" adcboard-record.exe --samples 24414 --channels 4 -o capture.wav
                WORKING_DIRECTORY "${WORK_DIR}" INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 120)
wine_stop()
if(NOT status STREQUAL "0" AND NOT status STREQUAL "3")
  wine_fail("exit status ${status}, expected 0\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT out STREQUAL "")
  wine_fail("standard output is not empty:\n${out}")
endif()
execute_process(
  COMMAND "${PYTHON}" -c "import soundfile as sf, json
d, r = sf.read('capture.wav', dtype='int32')
j = json.load(open('capture.wav.json'))
print(r, d.shape[0], d.shape[1], j['sampleRateHz'], j['samplesWritten'], len(j['losses']) > 0)"
  WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_VARIABLE read ERROR_VARIABLE readErr)
if(status STREQUAL "0")
  set(lost False)
else()
  set(lost True)
endif()
if(NOT read STREQUAL "24414 24414 4 24414.0625 24414 ${lost}\n")
  wine_fail("soundfile and the sidecar say: ${read}${readErr}\nstderr:\n${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "adcboard-record.exe under wine64: exit ${status}, 24414 samples of 4 channels")
