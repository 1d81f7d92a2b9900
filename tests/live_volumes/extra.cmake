# Runs the built tkraid and tkraid-lab; the emulator is linked to send driver
# commands and look at the arrays while the volumes are mounted; the lock
# holder keeps the controller busy.
target_link_libraries(test_${area} PRIVATE tkemu_internal)
tkraid_test_runs_lock_holder(test_${area})
foreach(program tkraid tkraid-lab)
  if(TARGET ${program})
    add_dependencies(test_${area} ${program})
  endif()
endforeach()
# Mounts, loop devices and file systems of their own; several processes each.
set(extra_properties RUN_SERIAL TRUE TIMEOUT 600)
