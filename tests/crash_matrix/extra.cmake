tkraid_test_runs_crash_child(test_${area})
if(TARGET tkraid-lab)
  add_dependencies(test_${area} tkraid-lab)
endif()
