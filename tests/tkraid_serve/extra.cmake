# The API tests run tkraid serve against emulated machines made with
# tkraid-lab, and talk to it with cpp-httplib's client.
target_link_libraries(test_${area} PRIVATE tkraid_serve)
if(TARGET PkgConfig::CPP_HTTPLIB)
  target_link_libraries(test_${area} PRIVATE PkgConfig::CPP_HTTPLIB)
endif()
foreach(program tkraid tkraid-lab)
  if(TARGET ${program})
    add_dependencies(test_${area} ${program})
  endif()
endforeach()
