# Cross-compiles for ARM64 with Debian's aarch64-linux-gnu toolchain; the test programs run under qemu-aarch64
# (CTest and gtest_discover_tests go through CMAKE_CROSSCOMPILING_EMULATOR). The arm64 packages of the libraries
# the tests link (GoogleTest, ntfs-3g) are installed through multiarch: headers in /usr/include, libraries in
# /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

find_program(QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
# The programs load the arm64 C and C++ runtimes of the multiarch packages (libc6:arm64, libstdc++6:arm64), as
# on an arm64 Debian: not the cross toolchain's copies (-L /usr/aarch64-linux-gnu), whose dynamic loader need not
# match the multiarch C library the other arm64 libraries bring.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})

# Libraries and headers from the host's multiarch folders (the arm64 ones) and the cross toolchain's own root;
# programs (the checkers the tests run) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
