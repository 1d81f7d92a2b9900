# The work runs in the crash child while the test polls.
tkraid_test_runs_crash_child(test_${area})
if(TARGET tkraid-lab)
  add_dependencies(test_${area} tkraid-lab)
endif()
# Each test measures how two processes share one controller: run them alone so
# that the rest of the suite does not crowd the poller out.
set(extra_properties RUN_SERIAL TRUE)
