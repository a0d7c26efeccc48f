# 32-bit ARM Linux, soft-float EABI (Debian's armel: ARMv5TE, no VFP; the
# ARMv5 and ARMv6 boards of many monitoring hosts), with Debian's cross
# compiler, whose default is that baseline.
#
# The armel libraries come from Debian's multiarch packages under / or, when
# KP36_ARM_SYSROOT names one, from a root of the target's own (Debian's
# registry serves bookworm's armel packages, but bookworm-security has no
# armel, so they cannot be co-installed beside this machine's libc6). Tests
# run under qemu-arm on that root's runtime.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(KP36_ARM_SYSROOT ""
    CACHE PATH "Root of the armel libraries to build against (empty: multiarch under /)")
if(KP36_ARM_SYSROOT)
  include(${CMAKE_CURRENT_LIST_DIR}/target_sysroot.cmake)
  kp36_use_target_root(${KP36_ARM_SYSROOT} arm-linux-gnueabi)
  set(KP36_ARM_RUNTIME "${KP36_ARM_SYSROOT}" CACHE PATH "Root of the armel runtime for qemu-arm")
  # CMake reads this file again where the cache is not loaded yet; what an
  # earlier read set for a sysroot stays.
elseif(NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR})
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabi/pkgconfig:/usr/share/pkgconfig")
  set(KP36_ARM_RUNTIME "/" CACHE PATH "Root of the armel runtime for qemu-arm")
endif()

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${KP36_ARM_RUNTIME})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
