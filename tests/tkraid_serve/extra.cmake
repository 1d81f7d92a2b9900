# The API tests run tkraid serve against emulated machines made with
# tkraid-lab, and talk to it with a small client on Boost.Beast.
target_sources(test_${area} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
target_link_libraries(test_${area} PRIVATE tkraid_serve OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)
target_include_directories(test_${area} SYSTEM PRIVATE ${TKRAID_BOOST_HEADERS})
foreach(program tkraid tkraid-lab)
  if(TARGET ${program})
    add_dependencies(test_${area} ${program})
  endif()
endforeach()
