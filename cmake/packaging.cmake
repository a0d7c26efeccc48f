# Debian packages of the install components, one per component, for the
# architecture of the build tree (amd64 from the native preset, armhf from
# the armhf preset):
#   kp36hw7260-plugin  the plug-in alone; needs the C++ runtime only (the host
#                      process supplies the framework and the JSON library)
#   kp36ctl            the bench tool with its bench host library, the default
#                      scenario and the README; needs libmodbus, jsoncpp, the
#                      C++ runtime and the plug-in package of the same version
# A plug-in-only tree packages the plug-in alone. Run as `cpack` in a built
# tree, or scripts/package.sh for both architectures.
# Installing and packaging take the tree as built and never build it: the
# packaging test runs cpack while other tests use the built files.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(KP36_SANITIZE OR KP36_BUILD_FUZZERS)
  return()  # sanitizer runtimes inside: nothing to ship
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kp36hw7260)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kp36hw7260 developers")
set(CPACK_PACKAGE_CONTACT "kp36hw7260 developers <kp36hw7260@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)  # the build id still matches the unstripped file of the build tree
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # NAME_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KP36_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_COMPONENTS_ALL plugin)
if(TARGET kp36ctl)
  list(APPEND CPACK_COMPONENTS_ALL kp36ctl)
endif()

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME kp36hw7260-plugin)
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION
 "Device plug-in for the KP36HW7260 power-distribution monitoring unit
kp36hw7260.so is loaded by a monitoring host (dlopen, then get_providers)
to serve the KP36HW7260 unit over Modbus: it polls the unit's
registers, hands the host a 4199-byte record per round, reports the unit's
84 alarms and builds the JSON data document. It takes the host framework
and the JSON library from the process that loads it.

The file carries its version, source revision and build id in ELF notes:
readelf -n or kp36ctl --version shows them.")

set(CPACK_DEBIAN_KP36CTL_PACKAGE_NAME kp36ctl)
set(CPACK_DEBIAN_KP36CTL_PACKAGE_DEPENDS "kp36hw7260-plugin (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_KP36CTL_DESCRIPTION
 "Bench tool for the KP36HW7260 device plug-in
kp36ctl loads kp36hw7260.so the way the monitoring host does and polls a
real unit or a simulated one over Modbus (libmodbus), writes registers,
serves the simulated unit to any Modbus master and decodes stored history
records. kp36ctl --version identifies the installed plug-in build.")

# A cross build needs nothing more: dpkg-shlibdeps matches libraries by the
# binary's ELF format and finds the target's multiarch libraries and their
# symbols files (the armhf libgcc-s1 asks for a newer version than amd64's).
include(CPack)
