# The Linux side of the Wine driver tests: tkemu-host's protocol and server,
# compiled in from the tool's sources.
set(TKRAID_HOST_DIR ${PROJECT_SOURCE_DIR}/tools/tkemu-host)
target_sources(test_${area} PRIVATE ${TKRAID_HOST_DIR}/protocol.cpp ${TKRAID_HOST_DIR}/server.cpp)
target_include_directories(test_${area} PRIVATE ${TKRAID_HOST_DIR})
find_package(Threads REQUIRED)
target_link_libraries(test_${area} PRIVATE tkemu_internal Threads::Threads)
