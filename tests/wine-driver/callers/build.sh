#!/usr/bin/env bash
# Builds the two C callers for the MSVC ABI as a Visual C++ user would, with
# clang-cl and lld-link at their default settings, against an install tree of
# the Windows build: linked_caller.exe links TKRaidAPI.lib, loaded_caller.exe
# loads TKRaidAPI.dll by name. Neither uses a C runtime (there is none for
# this ABI here); kernel32.lib is made from kernel32.def. TKRaidAPI.dll is
# copied beside them.
#
#   tests/wine-driver/callers/build.sh INSTALL_DIR OUT_DIR
set -euo pipefail
install=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
clang_cl=$(command -v clang-cl || command -v clang-cl-14)
dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14)

cd "$out"
"$dlltool" -m i386 -k -d "$here/kernel32.def" -l kernel32.lib
for caller in linked_caller loaded_caller; do
  # Relative names only: clang-cl reads an absolute /t... path as an option.
  cp "$here/$caller.c" "$here/report.h" .
  "$clang_cl" --target=i686-pc-windows-msvc /nologo /O2 /W4 /WX /Zl /GS- -Xclang -ffreestanding \
    -I "$install/include" /c -- "$caller.c"
done
lld-link /nologo /entry:main /subsystem:console /out:linked_caller.exe linked_caller.obj \
  "$install/lib/TKRaidAPI.lib" kernel32.lib
lld-link /nologo /entry:main /subsystem:console /out:loaded_caller.exe loaded_caller.obj kernel32.lib
cp "$install/bin/TKRaidAPI.dll" .
