# The 64-bit installer under wine64, as a user runs it silently: it installs into
# C:\Program Files\adcboard exactly the files of the zip (the same install rules) and its
# uninstaller, and none of them an FTD2XX.dll that would stand in for the driver's; it makes
# the Start-menu folder "adcboard (64-bit)" (README, Uninstall, and the live bench on the
# simulated module with --open where that program is installed) and the uninstall key in the
# 64-bit registry; an installed simulated program answers --version from there; then the
# uninstaller, run silently, leaves no file, no Start-menu folder, no install folder and no
# registry key behind.
#   -DSETUP=...-setup.exe -DZIP=... -DNAME=adcboard-1.0-windows-x86_64 -DVERSION=1.0
#   -DWINE=... -DWINESERVER=... -DWINEPREFIX=... -DWORK_BASE=...
cmake_policy(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../workDir.cmake")
adcboard_make_work_dir("${WORK_BASE}")
foreach(file "${SETUP}" "${ZIP}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "no ${file}: cpack --preset windows-x86_64 makes it")
  endif()
endforeach()

# What the installation must hold: the zip's files, and the uninstaller.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${ZIP}" WORKING_DIRECTORY "${WORK_DIR}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()
file(GLOB_RECURSE expected RELATIVE "${WORK_DIR}/${NAME}" "${WORK_DIR}/${NAME}/*")
list(APPEND expected Uninstall.exe)
list(SORT expected)
foreach(file adcboard.exe adcboard-sim.exe README-Windows.txt LICENSE.txt)
  if(NOT file IN_LIST expected)
    message(FATAL_ERROR "${ZIP} lacks ${file}")
  endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")

set(drive "${WINEPREFIX}/drive_c")
set(install_dir "${drive}/Program Files/adcboard")
set(uninstall_key "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\adcboard]")
# The Start-menu folders "adcboard (64-bit)": all users' (an installation by an administrator,
# as under wine) or the user's own.
function(start_menu_dirs out)
  file(GLOB dirs LIST_DIRECTORIES true
       "${drive}/ProgramData/Microsoft/Windows/Start Menu/Programs/adcboard (64-bit)"
       "${drive}/users/*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/adcboard (64-bit)")
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()
# Sets `found` if the prefix's registry holds the uninstall key, in the 64-bit view (under
# Wow6432Node it would be the 32-bit programs' key).
function(find_uninstall_key found)
  set(text "")
  if(EXISTS "${WINEPREFIX}/system.reg")
    file(READ "${WINEPREFIX}/system.reg" text)
  endif()
  string(FIND "${text}" "${uninstall_key}" at)
  if(at EQUAL -1)
    set(${found} "" PARENT_SCOPE)
  else()
    set(${found} "${at}" PARENT_SCOPE)
  endif()
endfunction()

wine_make_prefix()
# What a failed run before this one may have left: the installer would otherwise run an
# uninstaller that is no longer there.
start_menu_dirs(left)
find_uninstall_key(key_left)
if(EXISTS "${install_dir}" OR left OR key_left)
  message(STATUS "removing an installation left by an earlier run")
  file(REMOVE_RECURSE "${install_dir}" ${left})
  if(key_left)
    wine_check(ignored reg delete
             "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\adcboard" /f)
    wine_wait()
  endif()
endif()

# Installed silently, to the default folder (the 64-bit Program Files).
string(TIMESTAMP started "%s")
wine_check(ignored "${SETUP}" /S)
wine_wait()
string(TIMESTAMP installed "%s")

if(NOT EXISTS "${install_dir}")
  file(GLOB program_files RELATIVE "${drive}" "${drive}/Program Files*/*")
  wine_fail("the installer made no C:\\Program Files\\adcboard; the Program Files folders hold: "
       "${program_files}")
endif()
file(GLOB_RECURSE files RELATIVE "${install_dir}" "${install_dir}/*")
list(SORT files)
if(NOT files STREQUAL expected)
  wine_fail("C:\\Program Files\\adcboard holds:\n  ${files}\nexpected (the zip's files and "
       "Uninstall.exe):\n  ${expected}")
endif()
foreach(file IN LISTS files)
  if(file MATCHES "(^|/)[Ff][Tt][Dd]2[Xx][Xx]\\.[Dd][Ll][Ll]$")
    wine_fail("the installation holds ${file}: it would stand in for the driver's FTD2XX.dll")
  endif()
endforeach()

# A shortcut names its target and arguments in UTF-16 (wine's shell links, like Windows').
function(link_names link out)
  file(READ "${link}" hex HEX)
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
function(utf16_hex text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
start_menu_dirs(menus)
list(LENGTH menus count)
if(NOT count EQUAL 1)
  wine_fail("expected one Start-menu folder \"adcboard (64-bit)\", found: ${menus}")
endif()
set(links "README.lnk=README-Windows.txt" "Uninstall.lnk=Uninstall.exe")
if(adcboard-live-sim.exe IN_LIST files)
  list(APPEND links "Live bench on the simulated module.lnk=adcboard-live-sim.exe --open")
endif()
set(expected_links "")
foreach(entry IN LISTS links)
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
  set(link "${CMAKE_MATCH_1}")
  separate_arguments(words UNIX_COMMAND "${CMAKE_MATCH_2}")
  list(APPEND expected_links "${link}")
  if(NOT EXISTS "${menus}/${link}")
    wine_fail("no Start-menu entry ${link} in ${menus}")
  endif()
  link_names("${menus}/${link}" hex)
  foreach(word IN LISTS words)
    utf16_hex("${word}" word_hex)
    string(FIND "${hex}" "${word_hex}" at)
    if(at EQUAL -1)
      wine_fail("the Start-menu entry ${link} does not name ${word}")
    endif()
  endforeach()
endforeach()
file(GLOB menu_files RELATIVE "${menus}" "${menus}/*")
list(SORT menu_files)
list(SORT expected_links)
if(NOT menu_files STREQUAL expected_links)
  wine_fail("the Start-menu folder holds: ${menu_files}\nexpected: ${expected_links}")
endif()
find_uninstall_key(key)
if(NOT key)
  wine_fail("no uninstall key ${uninstall_key} in the 64-bit registry after installing")
endif()

# A simulated program runs from the installation, where there is no FTD2XX.dll.
set(runs adcboard-sim)
if(adcboard-live-sim.exe IN_LIST files)
  list(APPEND runs adcboard-live-sim)
endif()
foreach(program IN LISTS runs)
  wine_check(out "C:\\Program Files\\adcboard\\${program}.exe" --version)
  if(NOT out MATCHES "^adcboard[-a-z]* ${VERSION}\n$")
    wine_fail("the installed ${program}.exe --version printed: ${out}")
  endif()
endforeach()
string(TIMESTAMP ran "%s")

# Uninstalled silently, as the Start-menu entry and Windows' list of programs start it.
wine_check(ignored "C:\\Program Files\\adcboard\\Uninstall.exe" /S)
wine_wait()
string(TIMESTAMP uninstalled "%s")
if(EXISTS "${install_dir}")
  file(GLOB_RECURSE left RELATIVE "${install_dir}" "${install_dir}/*")
  wine_fail("after uninstalling, C:\\Program Files\\adcboard is still there, holding: ${left}")
endif()
start_menu_dirs(left)
if(left)
  wine_fail("after uninstalling, the Start-menu folder is still there: ${left}")
endif()
file(STRINGS "${WINEPREFIX}/system.reg" keys_left REGEX "^\\[[^]]*adcboard")
if(keys_left)
  wine_fail("after uninstalling, the registry still holds: ${keys_left}")
endif()
wine_stop()
file(REMOVE_RECURSE "${WORK_DIR}")
list(LENGTH files nfiles)
list(LENGTH expected_links nlinks)
math(EXPR install_s "${installed} - ${started}")
math(EXPR run_s "${ran} - ${installed}")
math(EXPR uninstall_s "${uninstalled} - ${ran}")
message(STATUS "the installer put ${nfiles} files in C:\\Program Files\\adcboard and ${nlinks} "
               "Start-menu entries (${install_s} s); installed ${runs} answered --version "
               "(${run_s} s); the uninstaller left nothing (${uninstall_s} s)")
