# The compiler and linker flags of a Debian build, as dpkg-buildflags gives
# them for the target architecture with every hardening feature on
# (_FORTIFY_SOURCE, -fstack-protector-strong, format checks, full RELRO and
# immediate binding). The build type keeps choosing -O and -g. Bookworm's
# dpkg-buildflags predates -fcf-protection, which amd64 gets here.
# A sanitized or fuzzing tree keeps its own flags: fortified string
# functions would hide accesses from the sanitizers.
if(KP36_SANITIZE OR KP36_BUILD_FUZZERS)
  return()
endif()
# Without dpkg-dev (a bare target's compiler) there are no such flags, and
# no Debian packages either: cpack needs dpkg-shlibdeps from the same package.
find_program(KP36_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KP36_DPKG_BUILDFLAGS)
  message(
    WARNING "kp36: no dpkg-buildflags (Debian's dpkg-dev): built without Debian's hardening flags")
  return()
endif()

function(kp36_debian_flags name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${KP36_DEB_ARCH}
            DEB_BUILD_MAINT_OPTIONS=hardening=+all ${KP36_DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g|O[0-9s]?)$")
  list(JOIN flags " " flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

kp36_debian_flags(CPPFLAGS kp36_cppflags)
kp36_debian_flags(CXXFLAGS kp36_cxxflags)
kp36_debian_flags(LDFLAGS kp36_ldflags)
if(KP36_DEB_ARCH STREQUAL "amd64" AND NOT kp36_cxxflags MATCHES "-fcf-protection")
  string(APPEND kp36_cxxflags " -fcf-protection")
endif()
string(APPEND CMAKE_CXX_FLAGS " ${kp36_cppflags} ${kp36_cxxflags}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${kp36_ldflags}")
endforeach()
message(STATUS "kp36: Debian build flags: ${kp36_cppflags} ${kp36_cxxflags} ${kp36_ldflags}")
