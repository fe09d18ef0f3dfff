# Checks the simulated FTD2XX.dll of one Windows build: it exports exactly the seven D2XX
# functions of the tool, under their plain names (no __stdcall size) and at the vendor's
# ordinals, and the streaming and inspection functions at ordinals of their own, and needs no
# DLL of the compiler's runtime.
include(${CMAKE_CURRENT_LIST_DIR}/pe.cmake)
pe_dump("${DLL}" text)
pe_check_dlls("${text}" "${DLL}" OFF)
pe_exports("${text}" seen)
set(expected ${D2XX_ORDINALS} FT_SetLatencyTimer=1001 FT_SetUSBParameters=1002
    FT_GetQueueStatus=1003 FT_EE_Read=1004 FT_CreateDeviceInfoList=1005
    FT_GetDeviceInfoDetail=1006)
list(SORT expected)
list(SORT seen)
if(NOT seen STREQUAL expected)
  message(FATAL_ERROR "${DLL} exports:\n  ${seen}\nexpected:\n  ${expected}")
endif()
message(STATUS "${DLL}: ${seen}")
