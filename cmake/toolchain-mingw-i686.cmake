# Cross build for 32-bit Windows with mingw-w64 (i686). The posix thread model
# gives the C++ runtime std::thread and std::mutex; everything it needs is
# linked in statically, so the programs import only the system's DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TKRAID_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${TKRAID_MINGW_TRIPLE}-gcc-posix ${TKRAID_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TKRAID_MINGW_TRIPLE}-g++-posix ${TKRAID_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TKRAID_MINGW_TRIPLE}-windres REQUIRED)
find_program(TKRAID_DLLTOOL NAMES ${TKRAID_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(TKRAID_OBJDUMP NAMES ${TKRAID_MINGW_TRIPLE}-objdump REQUIRED)
find_program(TKRAID_OBJCOPY NAMES ${TKRAID_MINGW_TRIPLE}-objcopy REQUIRED)
find_program(TKRAID_WINDMC NAMES ${TKRAID_MINGW_TRIPLE}-windmc REQUIRED)
# The MSVC-format import library is made with LLVM's dlltool where it is found.
find_program(TKRAID_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)

set(CMAKE_FIND_ROOT_PATH /usr/${TKRAID_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# Header-only packages of the build machine (CLI11, nlohmann-json, fmt used
# header-only) are found there as well.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine.
find_program(TKRAID_WINE NAMES wine)
if(TKRAID_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TKRAID_WINE})
endif()
