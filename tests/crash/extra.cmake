# The crash child: runs one long operation so that the matrix can kill it.
add_executable(tkraid_crash_child ${CMAKE_CURRENT_LIST_DIR}/child/crash_child.cpp)
target_link_libraries(tkraid_crash_child PRIVATE tkraid_test_support)
add_dependencies(test_${area} tkraid_crash_child)
target_compile_definitions(test_${area} PRIVATE
  TKRAID_CRASH_CHILD="$<TARGET_FILE:tkraid_crash_child>")
if(TARGET tkraid-lab)
  add_dependencies(test_${area} tkraid-lab)
endif()
