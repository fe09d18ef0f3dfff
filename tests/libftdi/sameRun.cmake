# The same run on the simulated bench (adcboard-sim-instant) and on the libftdi layer against
# the virtual UM232H (adcboard-libftdi-virtual), both on virtual time: standard output,
# dataBuffer.txt and the calls of the call log (ADCBOARD_SIM_LOG and ADCBOARD_LOG) must be the
# same, byte for byte. Standard error differs only where the libftdi layer has something to say: the re-plug
# notice after it has rewritten the CBUS setting of a fresh module, once.
#
# -DSIM=... -DVIRTUAL=... -DWRAPPER=umockdev-wrapper -DWORK_BASE=... -DSCENARIO=configured|fresh
include(${CMAKE_CURRENT_LIST_DIR}/../workDir.cmake)
adcboard_make_work_dir("${WORK_BASE}")
set(work "${WORK_DIR}")
file(MAKE_DIRECTORY "${work}/sim" "${work}/libftdi")
set(simWords "")
if(SCENARIO STREQUAL "fresh")
  set(simWords "fresh")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env "ADCBOARD_SIM=${simWords}"
                        "ADCBOARD_SIM_LOG=${work}/sim/calls.txt" "${SIM}"
                WORKING_DIRECTORY "${work}/sim"
                OUTPUT_VARIABLE simOut ERROR_VARIABLE simErr RESULT_VARIABLE simStatus)
execute_process(COMMAND ${CMAKE_COMMAND} -E env "ADCBOARD_LOG=${work}/libftdi/calls.txt"
                        "${WRAPPER}" "${VIRTUAL}" "${SCENARIO}"
                WORKING_DIRECTORY "${work}/libftdi"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT simStatus STREQUAL "0" OR NOT status STREQUAL "0")
  message(FATAL_ERROR "exit statuses ${simStatus} (simulated) and ${status} (libftdi)\n${simErr}${err}")
endif()
if(NOT out STREQUAL simOut)
  message(FATAL_ERROR "standard output differs:\n--- simulated bench\n${simOut}--- libftdi\n${out}")
endif()
file(READ "${work}/sim/dataBuffer.txt" expected)
file(READ "${work}/libftdi/dataBuffer.txt" actual)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "dataBuffer.txt differs:\n--- simulated bench\n${expected}--- libftdi\n${actual}")
endif()
# The simulated bench ends its log with a summary of what its models saw (what the ADC heard,
# bytes its module lost), which a real module cannot tell: the call lines are compared.
file(STRINGS "${work}/sim/calls.txt" simCalls REGEX "^[0-9]+ ms  FT_")
file(STRINGS "${work}/libftdi/calls.txt" calls)
if(NOT calls STREQUAL simCalls)
  string(REPLACE ";" "\n" simCalls "${simCalls}")
  string(REPLACE ";" "\n" calls "${calls}")
  message(FATAL_ERROR "the call logs differ:\n--- simulated bench\n${simCalls}\n--- libftdi\n${calls}")
endif()
list(LENGTH calls callCount)
if(NOT callCount EQUAL 128)
  message(FATAL_ERROR "the call log has ${callCount} lines, expected 128")
endif()
# libftdi 1.5 itself notes on standard error each time it builds an FT232H image.
string(REGEX REPLACE "FIXME: Build FT232H specific EEPROM settings\n" "" err "${err}")
set(replug "adcboard: the module's EEPROM has been reprogrammed: its CBUS lines become the ADC's control port only when the module is next powered up. Unplug the module, plug it in again and run again: until then the ADC cannot be reached.\n")
if(SCENARIO STREQUAL "fresh")
  set(expectedErr "${replug}")
else()
  set(expectedErr "")
endif()
if(NOT err STREQUAL expectedErr)
  message(FATAL_ERROR "standard error of the libftdi run:\n${err}\nexpected:\n${expectedErr}")
endif()
file(REMOVE_RECURSE "${work}")
message(STATUS "${SCENARIO}: output, dataBuffer.txt and the ${callCount}-line call log the same")
