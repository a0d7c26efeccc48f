# 32-bit ARM Linux, soft-float EABI (Debian's armel: ARMv5TE, no VFP; the
# ARMv5 and ARMv6 boards of many monitoring hosts), with Debian's cross
# compiler, whose default is that baseline. Tests run under qemu-arm on the
# armel runtime: Debian's multiarch packages (KP36_ARM_RUNTIME "/"), or
# another root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(KP36_ARM_RUNTIME "/" CACHE PATH "Root of the armel runtime for qemu-arm")

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${KP36_ARM_RUNTIME})

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabi/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
