# Runs the built tkraid-lab; the emulator is linked to look at what it changed.
target_link_libraries(test_${area} PRIVATE tkemu_internal)
if(TARGET tkraid-lab)
  add_dependencies(test_${area} tkraid-lab)
endif()
