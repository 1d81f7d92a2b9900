# The library's own shared object, whose version section the tests read.
add_dependencies(test_${area} TKRaidAPI)
target_compile_definitions(test_${area} PRIVATE
  TKRAID_SHARED_LIBRARY_PATH="$<TARGET_FILE:TKRaidAPI>")
