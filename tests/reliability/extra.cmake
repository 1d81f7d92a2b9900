# A process that holds a controller's lock the way a stopped worker does.
add_executable(tkraid_lock_holder ${CMAKE_CURRENT_LIST_DIR}/child/lock_holder.cpp)
target_link_libraries(tkraid_lock_holder PRIVATE tkraid_static tkemu_internal)
add_dependencies(test_${area} tkraid_lock_holder)
target_compile_definitions(test_${area} PRIVATE
  TKRAID_LOCK_HOLDER="$<TARGET_FILE:tkraid_lock_holder>")
if(TARGET tkraid)
  add_dependencies(test_${area} tkraid)
endif()
if(TARGET tkraid-lab)
  add_dependencies(test_${area} tkraid-lab)
endif()
