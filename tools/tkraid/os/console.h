// The os room: what the tool needs from the operating system (the console,
// lock files, progress windows, Windows command lines). Each service has one
// header and one *_linux.cpp or *_windows.cpp that CMake picks; the rest of
// the tool has no per-system code.
//
// What tkraid needs from the operating system around its output and its
// environment. One implementation file per operating system.
#pragma once

#include <cstdio>
#include <string>

namespace tkraid {

// The library writes a line to standard output after every inventory command.
// This moves standard output aside (to /dev/null or NUL) and returns a stream
// on the original, on which the tool writes its own output. Call it once,
// before any library call. Never returns null: when the descriptors cannot be
// duplicated, the tool writes to standard output as it is.
std::FILE *TakeStandardOutput();

// A terminal (a console on Windows) that a person may be typing at or reading.
bool IsTerminal(std::FILE *stream);
bool StdinIsTerminal();

// How the system's own text files end their lines: "\r\n" on Windows, where
// Notepad and other editors expect it, else "\n".
const char *TextLineEnd();

// Names the emulated machine that the library's Linux build reads
// (TKRAID_MACHINE). False where there is no emulated machine.
bool SetMachineDirectory(const std::string &directory);

unsigned long ProcessId();

} // namespace tkraid
