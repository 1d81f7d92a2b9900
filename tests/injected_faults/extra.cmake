# The faults are armed and disks failed with tkraid-lab, as a user would.
if(TARGET tkraid-lab)
  add_dependencies(test_${area} tkraid-lab)
endif()
