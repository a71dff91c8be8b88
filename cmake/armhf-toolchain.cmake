# Cross build for 32-bit ARM (Debian armhf) on an x86-64 Debian host with
# multiarch :armhf libraries (`make deps-armhf` installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PELMORA_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${PELMORA_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PELMORA_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PELMORA_ARMHF_TRIPLET})
# GCC notes on every std::vector of 64-bit-aligned elements that the ARM
# calling convention changed in GCC 7.1; everything here is built by GCC 12.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Multiarch keeps the armhf headers and libraries under the host's /usr, so
# the search root is the host's own; CMAKE_LIBRARY_ARCHITECTURE picks the
# arm-linux-gnueabihf directories. Programs (python3, zip, ...) stay the host's.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config that reads the armhf .pc files (from pkgconf:armhf).
set(PKG_CONFIG_EXECUTABLE ${PELMORA_ARMHF_TRIPLET}-pkg-config CACHE FILEPATH "")

# ctest and gtest_discover_tests start test programs through qemu. No -L:
# qemu then uses libc6:armhf's own loader; the cross toolchain's sysroot
# loader paired with libc6:armhf crashes before main.
# A package build that runs no test needs no qemu.
find_program(PELMORA_QEMU_ARM qemu-arm-static)
if(PELMORA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELMORA_QEMU_ARM})
endif()
