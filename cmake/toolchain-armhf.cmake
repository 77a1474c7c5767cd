# 32-bit ARM Linux (armhf), Debian's cross toolchain and multiarch libraries.
# Tests run under qemu-arm user emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# Multiarch: the armhf libraries live in /usr/lib/arm-linux-gnueabihf under /.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The emulator takes the armhf run-time from the multiarch packages under /: the
# cross toolchain's own copy of glibc may be an older build than the armhf
# libraries the tests link (libstdc++, gtest), and mixing the two crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
# backtrace() needs unwind tables on ARM.
set(CMAKE_C_FLAGS_INIT "-funwind-tables")
set(CMAKE_CXX_FLAGS_INIT "-funwind-tables")
# pkg-config must see the armhf .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
