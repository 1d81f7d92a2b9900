# The public header must compile as strict C99, and C must see the records
# with the same layout as C++.
target_sources(test_${area} PRIVATE ${dir}/c99_header.c)
set_source_files_properties(${dir}/c99_header.c PROPERTIES COMPILE_OPTIONS "-std=c99;-pedantic-errors")
