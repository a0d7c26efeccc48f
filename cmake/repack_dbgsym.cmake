# CPack runs this on the packages it made: its -dbgsym packages list their
# files under the staging folder's absolute path in md5sums, ship the debug
# files executable and lack the documentation folder. Each is rebuilt with
# dpkg-deb: md5sums of the package's own paths, the debug files 0644, and
# /usr/share/doc/PACKAGE-dbgsym a link to the folder of the package it
# depends on at the same version (as Debian's debug symbols packages do).
set(ddebs "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(dir "${package}" DIRECTORY)
  file(GLOB found "${dir}/*-dbgsym_*.ddeb")
  list(APPEND ddebs ${found})
endforeach()
list(REMOVE_DUPLICATES ddebs)
foreach(ddeb IN LISTS ddebs)
  set(tree "${ddeb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${ddeb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --field "${ddeb}" Package OUTPUT_VARIABLE name
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" parent "${name}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${parent}" "${tree}/usr/share/doc/${name}" SYMBOLIC)
  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  set(md5sums "")
  foreach(file IN LISTS debug_files)
    if(NOT IS_SYMLINK "${tree}/${file}")
      file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(MD5 "${tree}/${file}" sum)
      string(APPEND md5sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${ddeb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
