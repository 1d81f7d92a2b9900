# The tool's own pieces, and the programs the end-to-end tests run.
target_link_libraries(test_${area} PRIVATE tkraid_care)
foreach(program tkraid tkraid-lab)
  if(TARGET ${program})
    add_dependencies(test_${area} ${program})
  endif()
endforeach()

# The include rule of tkraid's rooms (docs/ARCHITECTURE.md): a room sees its
# own headers and those of the rooms below it, never one above. Each probe is
# one include compiled as part of a room, built only by the test.
set(rule_refused)
set(rule_allowed)
foreach(probe
    "tkraid_os session.h refused" "tkraid_views watcher.h refused" "tkraid_views commands.h refused"
    "tkraid_views serve.h refused" "tkraid_care serve.h refused" "tkraid_care commands.h refused"
    "tkraid_serve commands.h refused" "tkraid_views console.h allowed" "tkraid_care session.h allowed"
    "tkraid_serve watcher.h allowed" "tkraid_commands serve.h allowed"
    "tkraid_http session.h refused" "tkraid_views http_server.h refused"
    "tkraid_serve http_server.h allowed")
  separate_arguments(probe)
  list(GET probe 0 room)
  list(GET probe 1 header)
  list(GET probe 2 verdict)
  string(REGEX REPLACE "\\.h$" "" stem ${header})
  set(target tkraid_rule_probe_${room}_${stem})
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${dir}/rooms/probe.cpp)
  target_link_libraries(${target} PRIVATE ${room})
  target_compile_definitions(${target} PRIVATE TKRAID_PROBE_HEADER="${header}")
  list(APPEND rule_${verdict} ${target})
endforeach()
add_test(NAME ToolRooms.AnIncludeAcrossTheRuleFailsTheBuild
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} "-DREFUSED=${rule_refused}"
    "-DALLOWED=${rule_allowed}" -P ${dir}/rooms/check.cmake)
# The probes run the build tool in this build tree: one at a time.
set_tests_properties(ToolRooms.AnIncludeAcrossTheRuleFailsTheBuild PROPERTIES LABELS tkraid
  RUN_SERIAL ON)
