# Shared part of the mingw-w64 cross toolchains; the including file sets ADCBOARD_MINGW_TRIPLE
# (i686-w64-mingw32 or x86_64-w64-mingw32) and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers: the win32-threads ones of Debian 12 (GCC 12) have no std::thread and no
# std::this_thread::sleep_for, which the steady clock sleeps with.
set(CMAKE_C_COMPILER ${ADCBOARD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ADCBOARD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ADCBOARD_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${ADCBOARD_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${ADCBOARD_MINGW_TRIPLE}-objdump)

# The libraries scripts/windows-deps.sh builds from Debian's sources for this architecture
# (libsndfile, cpp-httplib) and the header-only ones it copies (CLI11, nlohmann-json,
# pocketfft): searched as a second root, so that nothing of the Linux system's own headers and
# libraries is ever found.
set(ADCBOARD_WINDOWS_DEPS "" CACHE PATH
    "Prefix of the Windows libraries (scripts/windows-deps.sh makes build/deps/windows-<arch>)")
set(CMAKE_FIND_ROOT_PATH /usr/${ADCBOARD_MINGW_TRIPLE} ${ADCBOARD_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in: the program needs FTD2XX.dll and Windows' own
# DLLs, nothing from the compiler.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
