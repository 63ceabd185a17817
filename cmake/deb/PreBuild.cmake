# Runs inside cpack once the files are staged (one directory per component) and before the
# packages are made: programs lose the build's run path, every file under /etc becomes a
# conffile, and dpkg-shlibdeps learns which package holds our own library.
file(GLOB components LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(dir IN LISTS components)
  if(NOT IS_DIRECTORY "${dir}")
    continue()
  endif()
  get_filename_component(component "${dir}" NAME)

  # Installed programs find the library in the system's path; an RPATH is for the build tree.
  set(has_elf FALSE)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${dir}/*")
  foreach(f IN LISTS files)
    if(IS_SYMLINK "${f}")
      continue()
    endif()
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      file(RPATH_REMOVE FILE "${f}")
      set(has_elf TRUE)
    endif()
  endforeach()

  file(GLOB_RECURSE etc_files LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/etc/*")
  if(etc_files)
    list(SORT etc_files)
    list(TRANSFORM etc_files PREPEND "/")
    list(JOIN etc_files "\n" conffiles)
    file(WRITE "${CPACK_LUMO_DEB_CONTROL_DIR}/${component}/conffiles" "${conffiles}\n")
  endif()

  # Only where CPack runs dpkg-shlibdeps (programs and libraries); it removes debian/ afterwards.
  if(has_elf)
    file(WRITE "${dir}/debian/shlibs.local" "${CPACK_LUMO_DEB_SHLIBS}\n")
  endif()
endforeach()
