# Reading a Windows executable's or DLL's tables from `objdump -p`, for the checks of the
# Windows builds.
cmake_policy(VERSION 3.25)

# The seven D2XX functions the tool calls, at the ordinals of the vendor's FTD2XX.dll.
set(D2XX_ORDINALS FT_Close=2 FT_Read=3 FT_Purge=16 FT_SetTimeouts=17 FT_OpenEx=27
    FT_SetBitMode=31 FT_EE_Program=37)
# Windows' own DLLs that a statically linked mingw-w64 program may import (the live bench's
# sockets and interface addresses too).
set(SYSTEM_DLLS KERNEL32.dll msvcrt.dll WS2_32.dll IPHLPAPI.DLL)

function(pe_dump file out)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} does not exist: build the Windows presets first")
  endif()
  execute_process(COMMAND "${OBJDUMP}" -p "${file}" OUTPUT_VARIABLE text ERROR_VARIABLE err
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed (${status}):\n${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The DLLs named in the import table, in table order.
function(pe_imported_dlls text out)
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${text}")
  list(TRANSFORM lines REPLACE "^DLL Name: " "")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# What is imported from one DLL: "#N" for an import by ordinal N, the name for one by name.
function(pe_imports_from text dll out)
  string(REPLACE "." "\\." pattern "${dll}")
  if(NOT text MATCHES "DLL Name: ${pattern}\n[^\n]*\n((\t[^\n]+\n)*)")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCHALL "\t[0-9a-fA-F]+\t *[0-9]+  [^\n]+" entries "${CMAKE_MATCH_1}")
  set(result "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "\t *([0-9]+)  ([^\n ]+)" _ "${entry}")
    if(CMAKE_MATCH_2 STREQUAL "<none>")
      list(APPEND result "#${CMAKE_MATCH_1}")
    else()
      list(APPEND result "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The exported names as NAME=ORDINAL.
function(pe_exports text out)
  if(NOT text MATCHES "Ordinal Base ([0-9]+)")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(base ${CMAKE_MATCH_1})
  string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*\n" entries "${text}")
  set(result "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "([0-9]+)\\] ([^\n]+)" _ "${entry}")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND result "${CMAKE_MATCH_2}=${ordinal}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Fails unless the module imports only from FTD2XX.dll (if `ftd2xx` is set) and Windows' own
# DLLs: a DLL of the compiler's runtime would have to travel with the program.
function(pe_check_dlls text file ftd2xx)
  pe_imported_dlls("${text}" dlls)
  set(allowed ${SYSTEM_DLLS})
  if(ftd2xx)
    list(APPEND allowed FTD2XX.dll)
    if(NOT "FTD2XX.dll" IN_LIST dlls)
      message(FATAL_ERROR "${file} does not import FTD2XX.dll; it imports: ${dlls}")
    endif()
  endif()
  foreach(dll IN LISTS dlls)
    if(NOT dll IN_LIST allowed)
      message(FATAL_ERROR "${file} imports ${dll}; expected only ${allowed}")
    endif()
  endforeach()
endfunction()
