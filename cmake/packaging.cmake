# Installation and the Debian package. Included last, so that every program the build defines
# is known here: the tools that need a library this machine lacks are simply not installed.
include(GNUInstallDirs)

# A new program goes into this list (and a line about it below); scripts/stages/70-package.sh
# fails on an adcboard program that the build makes and the package lacks.
set(adcboard_programs adcboard adcboard-sim adcboard-record adcboard-record-sim adcboard-analyse
                      adcboard-live adcboard-live-sim)
foreach(program IN LISTS adcboard_programs)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Relative to the prefix: /usr/lib/udev/rules.d in the package, where udev looks. Under
  # another prefix udev does not see it: copy it to /etc/udev/rules.d instead.
  set(ADCBOARD_UDEV_RULES_DIR "lib/udev/rules.d"
      CACHE STRING "Where the FT232H udev rule is installed, relative to the prefix")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-adcboard-ft232h.rules
          DESTINATION ${ADCBOARD_UDEV_RULES_DIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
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
set(adcboard_about_adcboard "adcboard: the fixed run on a UM232H module and its ADC")
set(adcboard_about_adcboard-sim "adcboard-sim: the same run on a simulated module and ADC")
set(adcboard_about_adcboard-record "adcboard-record: the ADC's channels streamed into a WAV file")
set(adcboard_about_adcboard-record-sim "adcboard-record-sim: the recorder on the simulated bench")
set(adcboard_about_adcboard-analyse "adcboard-analyse: the ADC's figures from a recording")
set(adcboard_about_adcboard-live "adcboard-live: the ADC's channels live in a browser, with an API")
set(adcboard_about_adcboard-live-sim "adcboard-live-sim: the live bench on the simulated bench")
set(description "Programs:")
foreach(program IN LISTS adcboard_programs)
  if(TARGET ${program})
    string(APPEND description "\n - ${adcboard_about_${program}}")
  endif()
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
endif()
include(CPack)
