# The same run on the simulated bench (adcboard-sim-instant) and on the libftdi layer against
# the virtual UM232H (adcboard-libftdi-virtual), both on virtual time: standard output,
# dataBuffer.txt and the call log (ADCBOARD_SIM_LOG and ADCBOARD_LOG) must be the same, byte for
# byte. Standard error differs only where the libftdi layer has something to say: the re-plug
# notice after it has rewritten the CBUS setting of a fresh module, once.
#
# -DSIM=... -DVIRTUAL=... -DWRAPPER=umockdev-wrapper -DWORK_DIR=... -DSCENARIO=configured|fresh
string(RANDOM LENGTH 8 suffix)
set(work "${WORK_DIR}-${suffix}")
file(REMOVE_RECURSE "${work}")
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
foreach(file dataBuffer.txt calls.txt)
  file(READ "${work}/sim/${file}" expected)
  file(READ "${work}/libftdi/${file}" actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${file} differs:\n--- simulated bench\n${expected}--- libftdi\n${actual}")
  endif()
endforeach()
file(STRINGS "${work}/libftdi/calls.txt" calls)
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
