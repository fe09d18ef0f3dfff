# Read by cpack for each package it makes. Without dpkg-shlibdeps the Debian package would list
# no dependencies at all, and apt would install it without the libraries the programs link.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(ADCBOARD_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(ADCBOARD_FILE file)
  if(NOT ADCBOARD_DPKG_SHLIBDEPS OR NOT ADCBOARD_FILE)
    message(FATAL_ERROR "The Debian package needs dpkg-shlibdeps and file to work out its "
                        "dependencies: install them with scripts/setup-debian.sh package")
  endif()
endif()

# The Windows installer beside the zip: adcboard-<version>-windows-<arch>-setup.exe. (cpack
# itself says when makensis is missing, before this file is read: Debian's package nsis,
# which scripts/setup-debian.sh test installs.)
if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-setup")
endif()
