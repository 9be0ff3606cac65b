# Cross build for AArch64 Linux with Debian's cross toolchain (g++-aarch64-linux-gnu) against the
# multiarch arm64 libraries (android-libbase-dev:arm64, libgtest-dev:arm64, ...) installed beside
# the host's ones: `scripts/install-deps --aarch64`. Used by the `aarch64` preset.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The multiarch directory: /usr/lib/aarch64-linux-gnu (libraries, CMake package files, pkg-config
# files) and /usr/lib/aarch64-linux-gnu/android (libbase, liblog).
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Host programs come from the host; libraries, headers and packages only for the target, which
# in the multiarch layout means the same root with the arm64 directory.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The directories searched without an architecture (/usr/lib) hold no arm64 libraries; never let
# a host library of the same name be picked there.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config: the arm64 .pc files and the architecture-independent ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test executables (ctest, gtest_discover_tests) run under qemu-user. The ELF interpreter
# /lib/ld-linux-aarch64.so.1 and the libraries it loads all come from the multiarch libc6:arm64,
# so no -L prefix: the prefix /usr/aarch64-linux-gnu would pair the cross package's loader with
# the multiarch libc of another build.
find_program(TREVANOLIX_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(TREVANOLIX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TREVANOLIX_QEMU_AARCH64})
endif()
