# The Windows build of the library: TKRaidAPI.dll with the export table of the
# .def file under plain names, a version resource, the system DLLs as its only
# imports, and an import library that callers built with the header link to.
# Included from src/, where the library target is made.
enable_language(RC)
option(TKRAID_BUILD_WINE_TESTS "Build the Windows tests that run under Wine" ON)

set(TKRAID_WINDOWS_DIR ${PROJECT_SOURCE_DIR}/src/platform/windows)
set(TKRAID_DEF_FILE ${TKRAID_WINDOWS_DIR}/TKRaidAPI.def)

target_link_libraries(tkraid_platform PUBLIC user32 advapi32 version)

# FILEVERSION wants four numbers; they come from the one product version.
string(REGEX MATCHALL "[0-9]+" TKRAID_VERSION_NUMBERS "${TKRAID_PRODUCT_VERSION}")
list(APPEND TKRAID_VERSION_NUMBERS 0 0 0 0)
list(SUBLIST TKRAID_VERSION_NUMBERS 0 4 TKRAID_VERSION_NUMBERS)
list(JOIN TKRAID_VERSION_NUMBERS "," TKRAID_VERSION_COMMAS)
configure_file(${TKRAID_WINDOWS_DIR}/version.rc.in ${PROJECT_BINARY_DIR}/generated/TKRaidAPI.rc @ONLY)

target_sources(TKRaidAPI PRIVATE ${PROJECT_BINARY_DIR}/generated/TKRaidAPI.rc ${TKRAID_DEF_FILE})
set_target_properties(TKRaidAPI PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
# --kill-at drops the @N that the header's dllexport adds beside the .def names.
target_link_options(TKRaidAPI PRIVATE -Wl,--kill-at)

# The linker's own import library would name the functions without their
# __stdcall decoration, which callers compiled with the header cannot link to.
# dlltool makes one from the decorated names instead, importing the plain ones.
file(STRINGS ${TKRAID_DEF_FILE} TKRAID_DEF_LINES REGEX "=")
set(TKRAID_IMPORT_DEF "LIBRARY TKRaidAPI.dll\nEXPORTS\n")
foreach(line ${TKRAID_DEF_LINES})
  string(REGEX REPLACE "^.*=[ \t]*([A-Za-z0-9_]+@[0-9]+).*$" "\\1" decorated "${line}")
  string(APPEND TKRAID_IMPORT_DEF "    ${decorated}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/generated/TKRaidAPI-import.def "${TKRAID_IMPORT_DEF}")
add_custom_command(TARGET TKRaidAPI POST_BUILD
  COMMAND ${TKRAID_DLLTOOL} -k -d ${PROJECT_BINARY_DIR}/generated/TKRaidAPI-import.def
          -D TKRaidAPI.dll -l $<TARGET_LINKER_FILE:TKRaidAPI>
  COMMENT "Import library with the decorated names of TKRaidAPI.dll"
  VERBATIM)

if(TKRAID_BUILD_WINE_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/wine ${PROJECT_BINARY_DIR}/tests/wine)
  # The Wine test driver and the programs that scripts/test-wine-driver.sh runs
  # against an emulated machine behind it.
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/wine-driver ${PROJECT_BINARY_DIR}/tests/wine-driver)
endif()
