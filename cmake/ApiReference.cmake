# The API reference: Doxygen over the installed headers, built by the target "doc" into
# BUILD/doc/html. Any warning Doxygen writes fails the target, with the warnings shown.
find_package(Doxygen QUIET)
find_package(Python3 QUIET COMPONENTS Interpreter)
if(NOT DOXYGEN_FOUND OR NOT Python3_Interpreter_FOUND)
  message(STATUS "doxygen or python3 not found: no target doc")
  return()
endif()
set(LUMO_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/doc)
set(LUMO_DOC_FILTER "\"${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/docs/api/comment_filter.py\"")
# The simulated router is a test double of the platform, not part of the interface.
set(LUMO_DOC_EXCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/platform/include/lumoplatform/SimRouter.hpp)
configure_file(docs/api/Doxyfile.in ${LUMO_DOC_DIR}/Doxyfile @ONLY)
add_custom_target(doc
  COMMAND ${CMAKE_COMMAND} -E rm -f ${LUMO_DOC_DIR}/warnings.log
  COMMAND ${DOXYGEN_EXECUTABLE} ${LUMO_DOC_DIR}/Doxyfile
  COMMAND ${CMAKE_COMMAND} -DLOG=${LUMO_DOC_DIR}/warnings.log -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/CheckEmpty.cmake
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  COMMENT "API reference (doxygen) into ${LUMO_DOC_DIR}/html"
  VERBATIM)
