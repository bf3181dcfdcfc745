# Cross build for 64-bit Arm Linux boards from a Debian amd64 machine.
#
# Uses Debian's cross compiler (crossbuild-essential-arm64) and the arm64 libraries installed
# beside the host's through multiarch (dpkg --add-architecture arm64; libboost1.81-dev:arm64 ...),
# so no separate sysroot is needed: they live under /usr/lib/aarch64-linux-gnu.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Test executables run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), so ctest and GoogleTest
# discovery work without binfmt_misc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TAMSOR_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TAMSOR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAMSOR_CROSS_TRIPLET}-g++)
# Selects the lib/aarch64-linux-gnu multiarch folders in every find_package/find_library search.
set(CMAKE_LIBRARY_ARCHITECTURE ${TAMSOR_CROSS_TRIPLET})

# pkg-config must read the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TAMSOR_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(TAMSOR_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(TAMSOR_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAMSOR_QEMU_AARCH64})
  endif()
endif()
