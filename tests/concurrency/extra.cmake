# The work runs in the crash child (tests/crash/extra.cmake) while the test polls.
add_dependencies(test_${area} tkraid_crash_child)
target_compile_definitions(test_${area} PRIVATE
  TKRAID_CRASH_CHILD="$<TARGET_FILE:tkraid_crash_child>")
if(TARGET tkraid-lab)
  add_dependencies(test_${area} tkraid-lab)
endif()
# Each test measures how two processes share one controller: run them alone so
# that the rest of the suite does not crowd the poller out.
set(extra_properties RUN_SERIAL TRUE)
