# The work runs in the crash child (tests/crash/extra.cmake) while the test polls.
add_dependencies(test_${area} tkraid_crash_child)
target_compile_definitions(test_${area} PRIVATE
  TKRAID_CRASH_CHILD="$<TARGET_FILE:tkraid_crash_child>")
if(TARGET tkraid-lab)
  add_dependencies(test_${area} tkraid-lab)
endif()
