# Installation and the Debian package. Included last, so that every program the build defines
# is known here: the tools that need a library this machine lacks are simply not installed.
include(GNUInstallDirs)

# A new program goes into this list, with a line about it below: it is then installed, gets its
# manual page and its bash completion, and is named in the package's description.
# scripts/stages/70-package.sh fails on an adcboard program that the build makes and the package
# lacks.
set(adcboard_programs adcboard adcboard-sim adcboard-record adcboard-record-sim adcboard-analyse
                      adcboard-live adcboard-live-sim)
# One line about each program: the package's description and the NAME of its manual page.
set(adcboard_about_adcboard "the fixed run on a UM232H module and its ADC")
set(adcboard_about_adcboard-sim "the same run on a simulated module and ADC")
set(adcboard_about_adcboard-record "the ADC's channels streamed into a WAV file")
set(adcboard_about_adcboard-record-sim "the recorder on the simulated bench")
set(adcboard_about_adcboard-analyse "the ADC's figures from a recording")
set(adcboard_about_adcboard-live "the ADC's channels live in a browser, with an API")
set(adcboard_about_adcboard-live-sim "the live bench on the simulated bench")

set(adcboard_installed)
foreach(program IN LISTS adcboard_programs)
  if(TARGET ${program})
    list(APPEND adcboard_installed ${program})
  endif()
endforeach()

if(WIN32)
  # The Windows zip: the programs at its top with a README for Windows and the licence, both
  # with Windows line ends.
  install(TARGETS ${adcboard_installed} RUNTIME DESTINATION .)
  # A text file into the zip as DESTINATION/NAME, with CR LF line ends.
  function(adcboard_install_text from destination name)
    file(READ ${from} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/${destination}/${name} "${text}")
    install(FILES ${PROJECT_BINARY_DIR}/packaging/${destination}/${name} DESTINATION ${destination})
  endfunction()
  adcboard_install_text(${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt . README-Windows.txt)
  adcboard_install_text(${PROJECT_SOURCE_DIR}/LICENSE . LICENSE.txt)
  # The licences of the libraries linked into the programs (libsndfile, cpp-httplib, CLI11,
  # nlohmann-json, pocketfft) and of mingw-w64's and GCC's runtime, which
  # scripts/windows-deps.sh puts beside the libraries.
  file(GLOB licences ${ADCBOARD_WINDOWS_DEPS}/licences/*.txt)
  foreach(licence IN LISTS licences)
    cmake_path(GET licence FILENAME name)
    adcboard_install_text(${licence} licences ${name})
  endforeach()
else()
  install(TARGETS ${adcboard_installed} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Relative to the prefix: /usr/lib/udev/rules.d in the package, where udev looks. Under
  # another prefix udev does not see it: copy it to /etc/udev/rules.d instead.
  set(ADCBOARD_UDEV_RULES_DIR "lib/udev/rules.d"
      CACHE STRING "Where the FT232H udev rule is installed, relative to the prefix")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-adcboard-ft232h.rules
          DESTINATION ${ADCBOARD_UDEV_RULES_DIR})

  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
  # The pages the README links to, where its links find them (docs/ beside it).
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
          FILES_MATCHING PATTERN "*.md")
  # The package's licence in Debian's machine-readable form.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # bash completion: one script, installed under each program's name (bash-completion loads a
  # command's completion from the file of that name). It reads the options from --help.
  foreach(program IN LISTS adcboard_installed)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/adcboard
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
  endforeach()

  # Manual pages, made at build time by help2man from each program's own --help (which touches
  # no module): the text is written once, in the program. The page is titled with the
  # installed name (a -sim twin's --version gives its original's name). The programs must run
  # here, so a cross build has none; without help2man (Debian: help2man) the build says so.
  if(NOT CMAKE_CROSSCOMPILING)
    find_program(ADCBOARD_HELP2MAN help2man)
    find_program(ADCBOARD_GZIP gzip)
  endif()
  if(ADCBOARD_HELP2MAN AND ADCBOARD_GZIP)
    set(man_dir ${PROJECT_BINARY_DIR}/man)
    list(TRANSFORM adcboard_installed PREPEND ".BR " OUTPUT_VARIABLE see_also)
    list(JOIN see_also " (1),\n" see_also)
    file(WRITE ${man_dir}/common.h2m
         "[SEE ALSO]\n${see_also} (1)\n.PP\nThe README: /usr/share/doc/adcboard/README.md\n")
    set(man_pages)
    foreach(program IN LISTS adcboard_installed)
      set(page ${man_dir}/${program}.1)
      add_custom_command(
        OUTPUT ${page}.gz
        COMMAND ${ADCBOARD_HELP2MAN} --no-info --no-discard-stderr
                --version-string "${program} ${PROJECT_VERSION}"
                --name "${adcboard_about_${program}}" --include ${man_dir}/common.h2m
                --output ${page} $<TARGET_FILE:${program}>
        COMMAND ${ADCBOARD_GZIP} -9nf ${page}
        DEPENDS ${program} ${man_dir}/common.h2m
        COMMENT "Manual page ${program}(1)"
        VERBATIM)
      list(APPEND man_pages ${page}.gz)
    endforeach()
    add_custom_target(adcboard_man_pages ALL DEPENDS ${man_pages})
    install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  elseif(NOT CMAKE_CROSSCOMPILING)
    message(STATUS "help2man not found: no manual pages (scripts/setup-debian.sh build)")
  endif()
endif()

set(CPACK_PACKAGE_NAME adcboard)
set(CPACK_PACKAGE_VENDOR "adcboard maintainers")
set(ADCBOARD_PACKAGE_CONTACT "adcboard maintainers <maintainers@users.noreply.c-seed-d17b3cac.example>"
    CACHE STRING "Maintainer of the Debian package: name <address>")
set(CPACK_PACKAGE_CONTACT "${ADCBOARD_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "bench tools for an ADC whose control port is wired to an FTDI UM232H (FT232H)")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # adcboard_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# Below the summary line: one line for each program the package holds.
set(description "Programs:")
foreach(program IN LISTS adcboard_installed)
  string(APPEND description "\n - ${program}: ${adcboard_about_${program}}")
endforeach()
string(APPEND description "\nA udev rule lets members of plugdev and the user logged in at the\n"
       "machine open the module without root.")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${description}")
# dpkg-shlibdeps works out the libraries the programs link (libftdi1, libusb, libsndfile...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpackProject.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
elseif(WIN32)
  # A zip per architecture, adcboard-<version>-windows-<i686|x86_64>.zip with one folder inside,
  # and beside it an installer, adcboard-<version>-windows-<arch>-setup.exe (NSIS: makensis,
  # Debian's nsis; packaging/cpackProject.cmake gives it its name). Both hold what the install
  # rules above install, in the same layout.
  set(CPACK_GENERATOR ZIP NSIS)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(windows_arch i686)
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES")
    set(CPACK_NSIS_DISPLAY_NAME "adcboard (32-bit)")
  else()
    set(windows_arch x86_64)
    # A 64-bit installer for the 64-bit programs: it installs to the 64-bit Program Files and
    # writes the uninstall key to the 64-bit registry, as the programs are 64-bit.
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
    set(CPACK_NSIS_DEFINES "Target amd64-unicode")
    set(CPACK_NSIS_DISPLAY_NAME "adcboard (64-bit)")
  endif()
  set(CPACK_PACKAGE_FILE_NAME adcboard-${PROJECT_VERSION}-windows-${windows_arch})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

  # Program Files\adcboard (the 32-bit or the 64-bit one), a Start-menu folder named as the
  # list of programs names the installation, "adcboard (64-bit)" or "adcboard (32-bit)", and an
  # uninstall key "adcboard" (in the 64-bit or the 32-bit registry): the two widths install
  # side by side. A later version's installer runs the old uninstaller first, so no file of an
  # older version is left behind.
  set(CPACK_PACKAGE_INSTALL_DIRECTORY adcboard)
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY adcboard)
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_BINARY_DIR}/packaging/LICENSE.txt)
  set(CPACK_NSIS_MENU_LINKS README-Windows.txt README)
  set(CPACK_NSIS_INSTALLED_ICON_NAME Uninstall.exe) # the icon of the list of programs' entry
  # LZMA over the whole payload: half the size of the zip.
  set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
  # CPack writes these into its configuration unescaped: a backslash that reaches the NSIS
  # script is written "\\\\" here, and NSIS's strings are in single quotes. The uninstaller
  # removes the key Software\<vendor>\adcboard; the vendor's key above it goes too once
  # nothing else is in it.
  set(CPACK_NSIS_DELETE_ICONS_EXTRA
      "  DeleteRegKey /ifempty SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}'")
  # The live bench on the simulated module, its page opened in the browser. The simulated
  # twins carry the simulated module inside them and load no FTD2XX.dll, so the installation
  # holds none: the real programs find the vendor's, from the driver. The entry starts in the
  # Documents folder ($DOCUMENTS: the users' shared one for an installation for all users),
  # where recordings made from the page go: Program Files is not writable.
  if(adcboard-live-sim IN_LIST adcboard_installed)
    set(live_link "\\\\Live bench on the simulated module.lnk")
    set(live_exe "$INSTDIR\\\\adcboard-live-sim.exe")
    set(CPACK_NSIS_CREATE_ICONS_EXTRA
        "  SetOutPath '$DOCUMENTS'
  CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER${live_link}' '${live_exe}' --open
  SetOutPath '$INSTDIR'")
    string(APPEND CPACK_NSIS_DELETE_ICONS_EXTRA
           "\n  Delete '$SMPROGRAMS\\\\$MUI_TEMP${live_link}'")
  endif()
endif()
include(CPack)
