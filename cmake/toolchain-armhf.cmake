# SPDX-License-Identifier: MIT
# Cross build for the board: 32-bit ARM, hard float (Debian armhf), with the
# armhf libraries installed side by side with the host's (multiarch).
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# The test executables and the server then run under qemu-arm-static.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(LUMOTRACE_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${LUMOTRACE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LUMOTRACE_TARGET_TRIPLET}-g++)

# Multiarch: the armhf libraries live in /usr/lib/arm-linux-gnueabihf, the
# headers in /usr/include (and its arm-linux-gnueabihf folder), so the root
# is the host's own and the architecture folder tells the two apart.
set(CMAKE_LIBRARY_ARCHITECTURE ${LUMOTRACE_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${LUMOTRACE_TARGET_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Never fall back to a host library or package configuration that happens
# to have no armhf counterpart installed: that would fail only at link time,
# or not at all for a header-only check.
set(lumotrace_host_multiarch ${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
list(APPEND CMAKE_IGNORE_PATH
    /usr/lib/${lumotrace_host_multiarch}
    /lib/${lumotrace_host_multiarch}
    /usr/lib/${lumotrace_host_multiarch}/cmake
    /usr/lib/${lumotrace_host_multiarch}/pkgconfig)
list(REMOVE_DUPLICATES CMAKE_IGNORE_PATH)

# Debian has no arm-linux-gnueabihf-pkg-config: the host's pkg-config reads
# only the armhf and the architecture-independent .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${LUMOTRACE_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CTest, test discovery and the tests that start the server run the armhf
# executables through this. An absolute path, since the tests exec it
# directly. No -L: the host's multiarch loader and libraries are the right ones.
find_program(LUMOTRACE_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(LUMOTRACE_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMOTRACE_QEMU_ARM})
endif()
