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
list(JOIN TKRAID_VERSION_NUMBERS "." TKRAID_VERSION_DOTS)

# A version resource for one file: `type` VFT_DLL or VFT_APP, `extra` more
# resource lines (a manifest, say). Returns the .rc file made.
function(tkraid_version_resource out file_name internal_name type description extra)
  set(TKRAID_RC_FILE_NAME ${file_name})
  set(TKRAID_RC_INTERNAL_NAME ${internal_name})
  set(TKRAID_RC_FILE_TYPE ${type})
  set(TKRAID_RC_DESCRIPTION ${description})
  set(TKRAID_RC_EXTRA "${extra}")
  set(rc ${PROJECT_BINARY_DIR}/generated/${internal_name}.rc)
  configure_file(${TKRAID_WINDOWS_DIR}/version.rc.in ${rc} @ONLY)
  set(${out} ${rc} PARENT_SCOPE)
endfunction()

tkraid_version_resource(TKRAID_LIBRARY_RC TKRaidAPI.dll TKRaidAPI VFT_DLL
  "RAID controller management library" "")
# tkraid.exe's manifest goes into its resources (type 24, id 1).
set(TKRAID_RC_DESCRIPTION "TKRaidAPI command-line RAID management")
set(TKRAID_TOOL_MANIFEST ${PROJECT_BINARY_DIR}/generated/tkraid.exe.manifest)
configure_file(${TKRAID_WINDOWS_DIR}/tkraid.exe.manifest.in ${TKRAID_TOOL_MANIFEST} @ONLY)
tkraid_version_resource(rc tkraid.exe tkraid VFT_APP "${TKRAID_RC_DESCRIPTION}"
  "1 24 \"${TKRAID_TOOL_MANIFEST}\"")
# For tools/tkraid, which is not below this folder.
set(TKRAID_TOOL_RC ${rc} CACHE INTERNAL "tkraid.exe's resources")
set(TKRAID_TOOL_MANIFEST ${TKRAID_TOOL_MANIFEST} CACHE INTERNAL "tkraid.exe's manifest")

target_sources(TKRaidAPI PRIVATE ${TKRAID_LIBRARY_RC} ${TKRAID_DEF_FILE})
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
    get_filename_component(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\" ABSOLUTE)
    get_filename_component(folder \"\${file}\" DIRECTORY)
    execute_process(COMMAND ${TKRAID_OBJCOPY} --only-keep-debug \"\${file}\" \"\${file}.debug\"
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${TKRAID_OBJCOPY} --strip-all \"--add-gnu-debuglink=\${file}.debug\" \"\${file}\"
      WORKING_DIRECTORY \"\${folder}\"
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
  install(FILES ${PROJECT_SOURCE_DIR}/docs/WINDOWS.md ${PROJECT_SOURCE_DIR}/docs/LIBRARY.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endfunction()

# The MSI: the install tree staged and packed by wixl (msitools), version and
# maker from the one place. Called once the tools are defined; nothing without
# wixl or the tools.
function(tkraid_windows_installer)
  find_program(TKRAID_WIXL wixl)
  if(NOT TKRAID_WIXL OR NOT TARGET tkraid OR NOT TKRAID_LLVM_DLLTOOL)
    message(STATUS "No MSI: it needs wixl, llvm-dlltool and the tools")
    return()
  endif()
  # wixl takes the files' paths relative to where it runs: the build folder.
  set(TKRAID_MSI_STAGE msi-stage)
  set(wxs ${PROJECT_BINARY_DIR}/TKRaidAPI.wxs)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/TKRaidAPI.wxs.in ${wxs} @ONLY)
  set(msi ${PROJECT_BINARY_DIR}/TKRaidAPI-${TKRAID_PRODUCT_VERSION}.msi)
  add_custom_command(OUTPUT ${msi}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/${TKRAID_MSI_STAGE}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${PROJECT_BINARY_DIR}/${TKRAID_MSI_STAGE}
    COMMAND ${TKRAID_WIXL} --arch x86 -o ${msi} ${wxs}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DEPENDS TKRaidAPI tkraid tkraid_msvc_import_library ${wxs}
            ${PROJECT_SOURCE_DIR}/docs/TKRAID.md ${PROJECT_SOURCE_DIR}/docs/WINDOWS.md
            ${PROJECT_SOURCE_DIR}/docs/LIBRARY.md ${PROJECT_SOURCE_DIR}/include/TKRaidAPI.h
    COMMENT "Windows installer TKRaidAPI-${TKRAID_PRODUCT_VERSION}.msi"
    VERBATIM)
  add_custom_target(tkraid_msi ALL DEPENDS ${msi})
  if(TKRAID_BUILD_WINE_TESTS)
    # Installs and removes it in the Wine prefix; it changes the prefix's services.
    add_test(NAME wine.Installer
      COMMAND ${PROJECT_SOURCE_DIR}/tests/wine/check_msi.sh ${msi} ${TKRAID_PRODUCT_VERSION})
    set_tests_properties(wine.Installer PROPERTIES LABELS wine TIMEOUT 300
      RESOURCE_LOCK wine_host_state)
  endif()
endfunction()
