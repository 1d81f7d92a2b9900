# The tool's own pieces, and the programs the end-to-end tests run.
target_link_libraries(test_${area} PRIVATE tkraid_cli_common)
foreach(program tkraid tkraid-lab)
  if(TARGET ${program})
    add_dependencies(test_${area} ${program})
  endif()
endforeach()
