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
set(TKRAID_IMPORT_DEF_FILE ${PROJECT_BINARY_DIR}/generated/TKRaidAPI-import.def)
file(WRITE ${TKRAID_IMPORT_DEF_FILE} "${TKRAID_IMPORT_DEF}")
# Run beside the output under a fixed temporary prefix, so that the members'
# names do not carry the build path.
add_custom_command(TARGET TKRaidAPI POST_BUILD
  COMMAND ${TKRAID_DLLTOOL} -k -d ${TKRAID_IMPORT_DEF_FILE} -D TKRaidAPI.dll
          --temp-prefix TKRaidAPI -l $<TARGET_LINKER_FILE_NAME:TKRaidAPI>
  WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:TKRaidAPI>
  COMMENT "Import library with the decorated names of TKRaidAPI.dll"
  VERBATIM)

# The import library of the MSVC format from the same .def: linkers of the
# Microsoft ABI (link.exe, lld-link) refuse the mingw one under their default
# /safeseh. llvm-dlltool writes short import members that carry no code.
set(TKRAID_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/src/TKRaidAPI.lib)
if(TKRAID_LLVM_DLLTOOL)
  add_custom_command(OUTPUT ${TKRAID_MSVC_IMPORT_LIBRARY}
    COMMAND ${TKRAID_LLVM_DLLTOOL} -m i386 -k -d ${TKRAID_IMPORT_DEF_FILE} -D TKRaidAPI.dll
            -l ${TKRAID_MSVC_IMPORT_LIBRARY}
    DEPENDS ${TKRAID_IMPORT_DEF_FILE} ${TKRAID_DEF_FILE}
    COMMENT "MSVC import library TKRaidAPI.lib"
    VERBATIM)
  add_custom_target(tkraid_msvc_import_library ALL DEPENDS ${TKRAID_MSVC_IMPORT_LIBRARY})
else()
  message(WARNING "llvm-dlltool not found: no TKRaidAPI.lib for MSVC-ABI callers")
endif()

# Installs the program or DLL `target` into `destination` without its debug
# information, which goes into FILE.debug beside it; a debugger finds it there
# through the file's debug link.
function(tkraid_install_split_debug target destination)
  install(CODE "
    set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
    execute_process(COMMAND ${TKRAID_OBJCOPY} --only-keep-debug \"\${file}\" \"\${file}.debug\"
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${TKRAID_OBJCOPY} --strip-all \"--add-gnu-debuglink=\${file}.debug\" \"\${file}\"
      WORKING_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\"
      COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS \"Debug information of \${file} in \${file}.debug\")")
endfunction()

if(TKRAID_BUILD_WINE_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/wine ${PROJECT_BINARY_DIR}/tests/wine)
  # The Wine test driver and the programs that scripts/test-wine-driver.sh runs
  # against an emulated machine behind it.
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/wine-driver ${PROJECT_BINARY_DIR}/tests/wine-driver)
endif()

# What the Windows install tree holds beside the targets: the DLL stripped with
# its debug information apart, the MSVC import library next to the mingw one,
# and the .def both were made from, for callers who make their own.
function(tkraid_install_windows_library)
  tkraid_install_split_debug(TKRaidAPI ${CMAKE_INSTALL_BINDIR})
  if(TKRAID_LLVM_DLLTOOL)
    install(FILES ${TKRAID_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  install(FILES ${TKRAID_IMPORT_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME TKRaidAPI.def)
endfunction()
