# Debian packages of the install components, one per component, for the
# architecture of the build tree (amd64 from the native preset, armhf from
# the armhf preset):
#   kp36hw7260-plugin  the plug-in alone; needs the C++ runtime only (the host
#                      process supplies the framework and the JSON library)
#   kp36ctl            the bench tool with its bench host library, the default
#                      scenarios, the README and its guides, its manual page and
#                      completion, and `kp36ctl serve` as the systemd service
#                      kp36ctl-serve@NAME with its settings, alert rules and
#                      dashboard; needs
#                      libmodbus, jsoncpp, libsystemd, zlib, the C++
#                      runtime and the plug-in package of the same version
# and a -dbgsym package beside each, with the debug information of its files
# under /usr/lib/debug/.build-id/ (gdb finds it by the build id).
# A plug-in-only tree packages the plug-in alone. Run as `cpack` in a built
# tree, or scripts/package.sh for both architectures.
# Installing and packaging take the tree as built and never build it: the
# packaging test runs cpack while other tests use the built files.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(KP36_SANITIZE OR KP36_BUILD_FUZZERS)
  return() # sanitizer runtimes inside: nothing to ship
endif()

# Who answers for the packages and where the project lives: the Maintainer
# and Homepage fields, the copyright file and the changelog.
set(KP36_MAINTAINER "kp36hw7260 developers <packages@kp36hw7260.org>"
    CACHE STRING "Maintainer field of the Debian packages: NAME <MAIL>")
set(KP36_HOMEPAGE "https://kp36hw7260.org/" CACHE STRING "Homepage field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kp36hw7260)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kp36hw7260 developers")
set(CPACK_PACKAGE_CONTACT "${KP36_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KP36_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KP36_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kp36hw7260)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped by the generator as it splits the debug information into the
# -dbgsym package; the build id of the shipped file names its debug file.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The target's binutils (a cross build's files are ARM ELF).
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
# The compiler's identification strings go before that (.comment).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip_comment.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/repack_dbgsym.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # NAME_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KP36_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_COMPONENTS_ALL plugin)
if(TARGET kp36ctl)
  list(APPEND CPACK_COMPONENTS_ALL kp36ctl)
endif()

# /usr/share/doc/PACKAGE/: the machine-readable copyright file and the
# changelog (Debian's format, this version), compressed as Debian does.
function(kp36_package_docs component package)
  set(KP36_COPYRIGHT_COMMENT "The project's licence is in LICENSE at the root of the source.")
  set(KP36_COPYRIGHT_EXTRA "${ARGN}")
  set(dir ${CMAKE_BINARY_DIR}/package-docs/${package})
  configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/copyright.in ${dir}/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in ${dir}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${dir}/changelog.gz COMMAND gzip -9nc ${dir}/changelog > ${dir}/changelog.gz
    DEPENDS ${dir}/changelog VERBATIM)
  add_custom_target(${package}_changelog ALL DEPENDS ${dir}/changelog.gz)
  install(FILES ${dir}/copyright ${dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME kp36hw7260-plugin)
# A released 32-bit ARM plug-in names the floor that its runtime ceiling
# (tests/foundation/check_runtime_ceiling.sh) keeps: what dpkg-shlibdeps
# gives for GLIBC_2.4, GCC_3.5 and GLIBCXX_3.4.21 from bullseye's symbols
# files, with libgcc-s1's name before bullseye beside it. Named rather than
# computed: its build root has no armel libraries to compute it from.
if(KP36_CHECK_RUNTIME_CEILING)
  set(CPACK_DEBIAN_PLUGIN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS
      "libc6 (>= 2.4), libgcc-s1 (>= 3.5) | libgcc1 (>= 1:3.5), libstdc++6 (>= 5.2)")
endif()
kp36_package_docs(plugin kp36hw7260-plugin)
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION
    "device plug-in for the KP36HW7260 power-distribution monitoring unit
kp36hw7260.so is loaded by a monitoring host (dlopen, then get_providers)
to serve the KP36HW7260 unit over Modbus: it polls the unit's
registers, hands the host a 4199-byte record per round, reports the unit's
84 alarms and builds the JSON data document. It takes the host framework
and the JSON library from the process that loads it.

The file carries its version, source revision and build id in ELF notes:
readelf -n or kp36ctl --version shows them. The kp36ctl package drives
the plug-in on the bench and serves a cabinet's data over HTTP.")

if(TARGET kp36ctl)
  set(CPACK_DEBIAN_KP36CTL_PACKAGE_NAME kp36ctl)
  kp36_package_docs(kp36ctl kp36ctl)
  # The service user is made by systemd-sysusers (running instances are
  # stopped and restarted with deb-systemd-invoke, which is essential).
  set(CPACK_DEBIAN_KP36CTL_PACKAGE_DEPENDS
      "kp36hw7260-plugin (= ${PROJECT_VERSION}), systemd | systemd-sysusers")
  set(CPACK_DEBIAN_KP36CTL_PACKAGE_SUGGESTS "prometheus, grafana")
  # Own maintainer scripts: no ldconfig for the private library directory,
  # whose one consumer finds it by its RUNPATH.
  set(kp36_scripts ${CMAKE_BINARY_DIR}/package-scripts)
  foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/kp36ctl.${script} ${kp36_scripts}/${script}
                   COPYONLY)
  endforeach()
  file(WRITE ${kp36_scripts}/conffiles "/etc/kp36/cabinet.json\n")
  set(CPACK_DEBIAN_KP36CTL_PACKAGE_CONTROL_EXTRA ${kp36_scripts}/postinst ${kp36_scripts}/prerm
                                                 ${kp36_scripts}/postrm ${kp36_scripts}/conffiles)
  set(CPACK_DEBIAN_KP36CTL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_COMPONENT_KP36CTL_DESCRIPTION
      "bench tool and HTTP server for the KP36HW7260 device plug-in
kp36ctl loads kp36hw7260.so the way the monitoring host does and polls a
real unit or a simulated one over Modbus (libmodbus), writes registers,
serves the simulated unit to any Modbus master and decodes stored history
records. kp36ctl --version identifies the installed plug-in build.

kp36ctl serve polls a cabinet continuously and serves its live page and
Prometheus metrics over HTTP; the package runs it as the systemd service
kp36ctl-serve@NAME with the settings in /etc/kp36/NAME.json, and ships
alert rules and a Grafana dashboard under /usr/share/kp36ctl/monitoring/.")
endif()

# A cross build needs nothing more: dpkg-shlibdeps matches libraries by the
# binary's ELF format and finds the target's multiarch libraries and their
# symbols files (the armhf libgcc-s1 asks for a newer version than amd64's).
include(CPack)
