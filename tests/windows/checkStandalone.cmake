# Checks a Windows program that opens no module (adcboard-analyse.exe, adcboard-live-sim.exe):
# it imports only Windows' own DLLs, neither FTD2XX.dll nor a DLL of the compiler's runtime or
# of a library it links (libsndfile, cpp-httplib are inside it).
include(${CMAKE_CURRENT_LIST_DIR}/pe.cmake)
pe_dump("${EXE}" text)
pe_check_dlls("${text}" "${EXE}" OFF)
pe_imported_dlls("${text}" dlls)
message(STATUS "${EXE}: ${dlls}")
