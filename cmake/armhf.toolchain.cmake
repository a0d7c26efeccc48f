# 32-bit ARM Linux, hard-float EABI (Debian's armhf: ARMv7, VFPv3-D16),
# with Debian's cross compiler and multiarch libraries. Tests run under
# qemu-arm on the armhf runtime.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Debian installs the armhf runtime multiarch, under / itself (/lib/ld-linux-armhf.so.3,
# /usr/lib/arm-linux-gnueabihf). The cross toolchain's own copy under
# /usr/arm-linux-gnueabihf runs single-threaded programs but crashes threads
# under qemu-arm, so the multiarch runtime is the default. Another root
# (a build root, a host's own image) is given as KP36_ARM_RUNTIME.
set(KP36_ARM_RUNTIME "/" CACHE PATH "Root of the armhf runtime for qemu-arm")

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${KP36_ARM_RUNTIME})

# pkg-config finds the armhf .pc files of the multiarch packages.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# GCC's note that the ARM calling convention for some aggregates changed in
# GCC 7.1 is informational only: every object here comes from one compiler.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
