# Checks adcboard-record.exe of one Windows build: every D2XX function it calls imported from
# FTD2XX.dll by name (in the 32-bit build too, unlike adcboard.exe), nothing else from it, and
# no DLL of the compiler's runtime.
include(${CMAKE_CURRENT_LIST_DIR}/pe.cmake)
pe_dump("${EXE}" text)
pe_check_dlls("${text}" "${EXE}" ON)
set(expected FT_Close FT_Read FT_Purge FT_SetTimeouts FT_OpenEx FT_SetBitMode FT_EE_Program
    FT_SetLatencyTimer FT_SetUSBParameters FT_GetQueueStatus FT_EE_Read FT_CreateDeviceInfoList
    FT_GetDeviceInfoDetail)
pe_imports_from("${text}" FTD2XX.dll seen)
list(SORT expected)
list(SORT seen)
if(NOT seen STREQUAL expected)
  message(FATAL_ERROR "${EXE} imports from FTD2XX.dll:\n  ${seen}\nexpected, by name:\n  ${expected}")
endif()
message(STATUS "${EXE}: FTD2XX.dll ${seen}")
