# What identifies a build: the project version (from project()), the source
# revision and the Debian architecture of the target. The plug-in and
# kp36ctl carry them in an ELF note (kp36_add_build_note), so a field
# engineer can tell two builds apart from the files alone.

# The source revision: `git describe` of the tree at configure time (a
# commit hash, "-dirty" when tracked files differ), or KP36_SOURCE_REVISION
# for a tree without git (a source archive). Configuring again takes a new
# revision; scripts/package.sh always configures before it packages.
set(KP36_SOURCE_REVISION "" CACHE STRING "Source revision to record when the tree has no git")
find_package(Git QUIET)
set(kp36_revision "")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} describe --always --dirty --abbrev=12
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE kp36_revision
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE kp36_git_result
    ERROR_QUIET)
  if(NOT kp36_git_result EQUAL 0)
    set(kp36_revision "")
  else()
    # A new commit or checkout configures again at the next build, so the
    # recorded hash is never an old one ("-dirty" is as of configuring).
    execute_process(
      COMMAND ${GIT_EXECUTABLE} rev-parse --symbolic-full-name HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE kp36_ref
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(name HEAD ${kp36_ref} packed-refs)
      execute_process(
        COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${name}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE kp36_git_file
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(EXISTS "${kp36_git_file}")
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                                     "${kp36_git_file}")
      endif()
    endforeach()
  endif()
endif()
if(KP36_SOURCE_REVISION)
  set(kp36_revision "${KP36_SOURCE_REVISION}")
elseif(kp36_revision STREQUAL "")
  set(kp36_revision "unknown")
endif()
# The revision goes verbatim into a C++ string and a JSON text.
if(NOT kp36_revision MATCHES "^[A-Za-z0-9._+~-]+$")
  message(FATAL_ERROR "source revision '${kp36_revision}': only letters, digits and ._+~- allowed")
endif()
set(KP36_REVISION "${kp36_revision}")

# Debian's name of the target architecture: for the package and the note.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(KP36_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_LIBRARY_ARCHITECTURE MATCHES "gnueabihf$")
  set(KP36_DEB_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_LIBRARY_ARCHITECTURE MATCHES "gnueabi$")
  set(KP36_DEB_ARCH armel)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KP36_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
message(STATUS "kp36: version ${PROJECT_VERSION}, revision ${KP36_REVISION}, ${KP36_DEB_ARCH}")

# Adds to `target` a packaging-metadata note (owner "FDO", type 0xcafe1a7e,
# a JSON object: readelf -n prints it as "Packaging Metadata") naming
# `package`, and the linker's build id. Nothing is exported for it.
function(kp36_add_build_note target package)
  set(json "{\"type\":\"deb\",\"name\":\"${package}\",\"version\":\"${PROJECT_VERSION}\",")
  string(APPEND json "\"architecture\":\"${KP36_DEB_ARCH}\",\"revision\":\"${KP36_REVISION}\"}")
  string(LENGTH "${json}" length)
  math(EXPR KP36_NOTE_DESC_SIZE "${length} + 1") # with the terminating zero
  math(EXPR KP36_NOTE_DESC_SPACE "(${length} + 4) / 4 * 4") # notes are 4-byte aligned
  string(REPLACE "\"" "\\\"" KP36_NOTE_TEXT "${json}")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_note.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/plugin/build_note.cpp.in ${source} @ONLY)
  target_sources(${target} PRIVATE ${source})
  # A sanitizer would pad the note with its red zones and so corrupt it.
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS -fno-sanitize=all)
  target_link_options(${target} PRIVATE -Wl,--build-id=sha1)
endfunction()
