# One project version for everything: the library's SONAME and file name, the pkg-config file,
# the packages and --version of every program. Programs include "lumoportmap/Version.h" through
# the lumo_version target (the library's users get it with the library).
set(LUMO_GENERATED_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in
  ${LUMO_GENERATED_INCLUDE_DIR}/lumoportmap/Version.h @ONLY)
add_library(lumo_version INTERFACE)
target_include_directories(lumo_version INTERFACE $<BUILD_INTERFACE:${LUMO_GENERATED_INCLUDE_DIR}>)
install(FILES ${LUMO_GENERATED_INCLUDE_DIR}/lumoportmap/Version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumoportmap COMPONENT dev)
