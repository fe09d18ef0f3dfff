# Runs adcboard-record-sim once, in real time, as the README shows it: two seconds into a WAV
# file. Checks what a bench engineer gets: exit status 0, nothing on standard output, the
# progress messages on standard error, a WAV file that Python's soundfile reads with the
# samples asked for, and the sidecar.
#   -DTOOL=adcboard-record-sim -DWORK_BASE=... -DPYTHON=/usr/bin/python3
#
# This is real time: on a machine so loaded that the reader thread waits longer than the
# simulated module's 42 ms of buffer, bytes are lost as they would be on a real FT232H. Then
# the run must say so (exit status 3, each loss in the sidecar); every other status fails.
include("${CMAKE_CURRENT_LIST_DIR}/../workDir.cmake")
adcboard_make_work_dir("${WORK_BASE}")
execute_process(COMMAND "${TOOL}" --seconds 2 -o capture.wav
                WORKING_DIRECTORY "${WORK_DIR}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(status STREQUAL "0")
  set(losses "0")
  set(lossText " 0 loss events")
elseif(status STREQUAL "3")
  # "1 loss event", "2 loss events".
  string(REGEX MATCH "written to capture.wav, (([0-9]+) loss events?)" matched "${err}")
  set(losses "${CMAKE_MATCH_2}")
  set(lossText " ${CMAKE_MATCH_1}")
  message(STATUS "data was lost in real time on a busy machine; it was accounted for:\n${err}")
else()
  message(FATAL_ERROR "exit status ${status}, expected 0\n${err}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "standard output is not empty:\n${out}")
endif()
foreach(said "Opened device" "recording 8 channels at 24414.0625 Hz"
             "48828 samples per channel written to capture.wav,${lossText}")
  string(FIND "${err}" "${said}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "standard error does not say '${said}':\n${err}")
  endif()
endforeach()
execute_process(
  COMMAND "${PYTHON}" -c "import soundfile as sf, json
d, r = sf.read('capture.wav', dtype='int32')
j = json.load(open('capture.wav.json'))
print(r, d.shape[0], d.shape[1], sf.info('capture.wav').subtype, j['sampleRateHz'], j['samplesWritten'], len(j['losses']))"
  WORKING_DIRECTORY "${WORK_DIR}"
  OUTPUT_VARIABLE read ERROR_VARIABLE readErr RESULT_VARIABLE readStatus)
if(NOT read STREQUAL "24414 48828 8 PCM_24 24414.0625 48828 ${losses}\n" OR losses STREQUAL "")
  message(FATAL_ERROR "soundfile and the sidecar say: ${read}${readErr}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "adcboard-record-sim: exit ${status}, 48828 samples of 8 channels, sidecar consistent")
