# The device's default data files, where the library reads them, so that
# DESTDIR=ROOT cmake --install BUILD --prefix /usr lays out a device root:
#   /etc/portforward/settings.conf      every setting with its default, commented out (a conffile)
#   /usr/share/lumoportmap/iptables_modules_list, with a relative link at the fixed path the
#   firewall openings read, /usr/lumo/etc.defaults/iptables_modules_list
#   /usr/share/man/man1/lumoportmap.1.gz

# lumo_install_sysconf (CMakeLists.txt) decides between /etc and PREFIX/etc when installing.
lumo_install_sysconf(data/settings.conf portforward)

set(LUMO_DATA_DIR ${CMAKE_INSTALL_DATAROOTDIR}/lumoportmap)
install(FILES data/iptables_modules_list DESTINATION ${LUMO_DATA_DIR})
# /usr/lumo/etc.defaults sits beside the prefix's share directory (PREFIX/lumo, PREFIX/share).
file(RELATIVE_PATH LUMO_MODULE_LIST_LINK /prefix/lumo/etc.defaults /prefix/${LUMO_DATA_DIR}/iptables_modules_list)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/lumo-links)
file(CREATE_LINK ${LUMO_MODULE_LIST_LINK} ${CMAKE_CURRENT_BINARY_DIR}/lumo-links/iptables_modules_list SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lumo-links/iptables_modules_list DESTINATION lumo/etc.defaults)

# Manual pages, compressed as Debian wants them.
foreach(page IN ITEMS lumoportmap.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page} > ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page} VERBATIM)
  list(APPEND LUMO_MAN_PAGES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
# Servers whose --help is written as a manual page get their page made from it, so the two agree.
find_package(Python3 QUIET COMPONENTS Interpreter)
if(TARGET portcheckd AND Python3_Interpreter_FOUND)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/portcheckd.8)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/help_to_man.py $<TARGET_FILE:portcheckd> 8 ${page}
    COMMAND gzip -9n -f ${page}
    DEPENDS portcheckd ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/help_to_man.py VERBATIM)
  list(APPEND LUMO_MAN_PAGES ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT portcheckd)
endif()
add_custom_target(lumo_man_pages ALL DEPENDS ${LUMO_MAN_PAGES})
