# For a toolchain file: build against the target root `root` (a sysroot or
# a host SDK's), finding libraries, headers, CMake packages and pkg-config
# files there only, and the build's programs on this machine. `triple` is
# the root's multiarch name (pkg-config's folder).
macro(kp36_use_target_root root triple)
  set(CMAKE_SYSROOT ${root})
  set(CMAKE_FIND_ROOT_PATH ${root})
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
  set(ENV{PKG_CONFIG_LIBDIR} "${root}/usr/lib/${triple}/pkgconfig:${root}/usr/share/pkgconfig")
endmacro()
