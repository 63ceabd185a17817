# cmake -DLOG=FILE -P CheckEmpty.cmake: fails, showing the file, when FILE holds anything.
if(EXISTS "${LOG}")
  file(READ "${LOG}" text)
  if(NOT text STREQUAL "")
    message(FATAL_ERROR "documentation warnings:\n${text}")
  endif()
endif()
