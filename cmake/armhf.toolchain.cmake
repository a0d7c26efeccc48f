# 32-bit ARM Linux (armhf) with Debian's cross compiler and multiarch
# libraries. Tests run under qemu-arm with the cross toolchain's sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(KP36_ARMHF_SYSROOT "/usr/arm-linux-gnueabihf" CACHE PATH "Sysroot of the armhf runtime for qemu-arm")

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${KP36_ARMHF_SYSROOT})

# pkg-config finds the armhf .pc files of the multiarch packages.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
