# Checks the two import libraries: each brings the __imp_ symbol of every
# decorated name of the .def (the MSVC one in the short import format, the
# mingw one as objects), and no member of the mingw one is named after the
# build path.
cmake_minimum_required(VERSION 3.25)
# Arguments: -DNM=... -DAR=... -DMINGW_LIB=... -DMSVC_LIB=... -DDEF=... -DBUILD_DIR=...
file(STRINGS ${DEF} def_lines REGEX "=")
set(expected)
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE "^.*=[ \t]*([A-Za-z0-9_]+@[0-9]+).*$" "__imp__\\1" symbol "${line}")
  list(APPEND expected "${symbol}")
endforeach()

set(failures "")
foreach(library ${MINGW_LIB} ${MSVC_LIB})
  execute_process(COMMAND ${NM} ${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    string(APPEND failures "${NM} ${library} failed\n")
  endif()
  foreach(symbol IN LISTS expected)
    string(FIND "${symbols}" " ${symbol}\n" at)
    if(at EQUAL -1)
      string(APPEND failures "${library}: no ${symbol}\n")
    endif()
  endforeach()
endforeach()

execute_process(COMMAND ${AR} t ${MINGW_LIB} OUTPUT_VARIABLE members RESULT_VARIABLE rc)
string(REGEX REPLACE "[^A-Za-z0-9]" "_" mangled_build "${BUILD_DIR}")
string(FIND "${members}" "${mangled_build}" at)
if(NOT rc EQUAL 0 OR NOT at EQUAL -1)
  string(APPEND failures "${MINGW_LIB}: members named after the build path:\n${members}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH expected count)
message(STATUS "both import libraries bring all ${count} functions")
