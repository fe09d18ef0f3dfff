# 32-bit x86 Linux, the data model of the bench PC's 32-bit build (4-byte pointers and size_t),
# built with the host's GCC in -m32 mode (Debian's g++-multilib) and linked statically. This
# machine's kernel runs no 32-bit programs, so tests run them under qemu-i386 (Debian's
# qemu-user). GoogleTest is built from Debian's sources for it (ADCBOARD_GTEST_SOURCE_DIR, set
# by the linux-i386 preset): Debian's libgtest is 64-bit only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc) # GoogleTest's project enables C too
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

find_program(ADCBOARD_QEMU_I386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ADCBOARD_QEMU_I386})

# Only 32-bit libraries: the host's pkg-config files describe 64-bit ones (libftdi1, umockdev),
# which a 32-bit link cannot use.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig)
