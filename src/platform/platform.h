// The library's only window on the operating system. Every function mirrors one
// Windows service the library uses; src/platform/windows/ implements them with the
// real services, src/platform/linux/ with the stand-ins over an emulated machine.
// CMake picks one set at build time. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tkraid::platform {

// ---- Device services (CreateFileA / DeviceIoControl / CloseHandle) ----

// An open port device; null is never a valid device.
using DeviceHandle = void *;
inline const DeviceHandle kInvalidDevice =
    reinterpret_cast<DeviceHandle>(static_cast<intptr_t>(-1));

// Opens a device by its Windows name ("\\.\Scsi0:") for reading and writing,
// shared for reading and writing, existing only. Returns kInvalidDevice when it
// cannot be opened (no such port, no controller behind it).
DeviceHandle OpenDevice(const char *name);

// Sends one control request. `in` and `out` may be the same buffer. Returns true
// when the driver completed the request; `bytesReturned` receives what it says.
bool DeviceControl(DeviceHandle device, uint32_t ioctl, void *in, uint32_t inLength, void *out,
                   uint32_t outLength, uint32_t *bytesReturned);

// Closes a device handle. Returns non-zero on success, 0 on failure.
int CloseDevice(DeviceHandle device);

// ---- Registry (RegOpenKeyExA / RegQueryValueExA / RegCloseKey on HKLM) ----

using RegistryKey = void *;

constexpr uint32_t kKeyQueryValue = 0x0001; // KEY_QUERY_VALUE
constexpr uint32_t kKeyRead = 0x20019;      // KEY_READ

constexpr long kRegistrySuccess = 0;    // ERROR_SUCCESS
constexpr long kRegistryNotFound = 2;   // ERROR_FILE_NOT_FOUND
constexpr long kRegistryMoreData = 234; // ERROR_MORE_DATA

// Opens a subkey of HKEY_LOCAL_MACHINE. Returns kRegistrySuccess and stores the key.
long OpenLocalMachineKey(const char *subkey, uint32_t access, RegistryKey *key);

// Reads a value. `type` may be null. On entry *size is the buffer's size; on
// success it receives the value's size. A value larger than the buffer fails with
// kRegistryMoreData (the buffer's contents are then unspecified).
long QueryRegistryValue(RegistryKey key, const char *name, uint32_t *type, void *data,
                        uint32_t *size);

void CloseRegistryKey(RegistryKey key);

// ---- System information ----

// Writes the Windows directory ("C:\WINDOWS") with its terminating zero. Returns
// its length, 0 on failure, or the size needed when the buffer is too small.
uint32_t GetWindowsDirectory(char *buffer, uint32_t size);

// ---- Windows and messages ----

using WindowHandle = void *;

// Finds a top-level window by title (class not compared). Null when none.
WindowHandle FindWindowByTitle(const char *title);

// Posts a message without waiting. Returns false when it could not be posted.
bool PostWindowMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

constexpr uint32_t kMessageBoxOk = 0; // MB_OK

// Shows a modal message box with no owner; returns the button pressed (IDOK = 1).
int ShowMessageBox(const char *text, const char *caption, uint32_t style);

void SleepMilliseconds(uint32_t milliseconds);

// ---- The C runtime's generator (srand / rand), values 0 to 32767 ----

void SeedRandom(uint32_t seed);
int NextRandom();

// ---- Version resources ----

// Size of a file's version information, 0 when it has none or cannot be read.
uint32_t GetFileVersionInfoSize(const char *fileName);

// Fills `block` (of `size` bytes) with the file's version information.
bool GetFileVersionInfo(const char *fileName, uint32_t size, void *block);

// Looks up a sub-block ("\VarFileInfo\Translation", "\StringFileInfo\040904b0\ProductVersion")
// in a block filled by GetFileVersionInfo. `value` points into the block; `length`
// is in bytes for binary values and in characters for texts.
bool QueryVersionValue(const void *block, const char *subBlock, void **value, uint32_t *length);

// Path of the module file that holds the library itself.
bool GetLibraryModulePath(char *buffer, uint32_t size);

} // namespace tkraid::platform
