target_link_libraries(test_${area} PRIVATE tkemu_internal)
