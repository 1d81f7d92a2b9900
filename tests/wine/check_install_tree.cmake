# The Windows install tree: the DLL and tkraid.exe stripped, their debug
# information in FILE.debug beside them and linked from them, both import
# libraries and the .def in lib\, the header and the manual.
cmake_minimum_required(VERSION 3.25)
# Arguments: -DBUILD_DIR=... -DOBJDUMP=... -DOUT=...
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${OUT}
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()

set(failures "")
foreach(file lib/TKRaidAPI.lib lib/libTKRaidAPI.dll.a lib/TKRaidAPI.def include/TKRaidAPI.h
        doc/TKRAID.md)
  if(NOT EXISTS ${OUT}/${file})
    string(APPEND failures "missing ${file}\n")
  endif()
endforeach()

function(sections file out)
  execute_process(COMMAND ${OBJDUMP} -h ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

foreach(file bin/TKRaidAPI.dll bin/tkraid.exe)
  sections(${OUT}/${file} stripped)
  sections(${OUT}/${file}.debug debug)
  string(FIND "${stripped}" ".debug_info" in_stripped)
  string(FIND "${stripped}" ".gnu_debuglink" link)
  string(FIND "${debug}" ".debug_info" in_debug)
  if(stripped STREQUAL "" OR NOT in_stripped EQUAL -1)
    string(APPEND failures "${file} is not stripped\n")
  endif()
  if(link EQUAL -1)
    string(APPEND failures "${file} has no debug link\n")
  endif()
  if(in_debug EQUAL -1)
    string(APPEND failures "${file}.debug holds no debug information\n")
  endif()
endforeach()

file(REMOVE_RECURSE ${OUT})
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
