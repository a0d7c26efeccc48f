# CPack runs this on the staged files before it splits the debug information
# off: the compilers' identification strings (.comment) are no part of what
# a package ships. The build id stays as it was.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND ${CPACK_OBJCOPY_EXECUTABLE} --remove-section=.comment "${file}"
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "objcopy --remove-section=.comment ${file} failed")
    endif()
  endif()
endforeach()
