// Version resources read from module files: a PE file's RT_VERSION resource,
// or the version section that the library's own ELF file carries. Every
// offset, length and count taken from a file is checked against the bytes at
// hand; a malformed file simply has no version resource.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/linux/version_bytes.h"

namespace tkraid::platform::version {

// The ELF section that carries the library's own version block.
constexpr const char *kElfSectionName = ".tkraid_version";

// The library's own version block, kept in the section above.
const void *LibraryVersionBlock();

// Where a file's VS_VERSIONINFO lies in it. True with [*offset, *offset +
// *length) inside the file and the root node checked. Only the parts of the
// file that lead to the tree are read.
bool LocatePeVersionResource(const FileBytes &file, uint64_t *offset, size_t *length);
bool LocateElfVersionSection(const FileBytes &file, uint64_t *offset, size_t *length);
bool LocateVersionResource(const FileBytes &file, uint64_t *offset, size_t *length);
// The same over a whole file held in memory.
bool LocateVersionResource(const uint8_t *file, size_t size, size_t *offset, size_t *length);

// The length of the VS_VERSIONINFO tree at `data` (its root's wLength) when
// its root is a well-formed "VS_VERSION_INFO" node within `size` bytes, else 0.
size_t VersionTreeLength(const uint8_t *data, size_t size);
// The same for the tree at `offset` of the file, within `size` bytes there;
// reads no more than its root can span.
size_t VersionTreeLengthAt(const FileBytes &file, uint64_t offset, uint64_t size);

// The block handed to callers: the raw tree, then an 8-bit copy of every
// UTF-16 unit so that texts can be returned as 8-bit strings in place.
size_t VersionBlockSize(size_t treeLength);
void FillVersionBlock(const uint8_t *tree, size_t treeLength, uint8_t *block);

// Looks a sub-block up in a filled block: "\" (the fixed file info),
// "\VarFileInfo\Translation", "\StringFileInfo\040904b0\ProductVersion", keys
// compared without regard to case. Texts come back as 8-bit strings with
// `length` in characters including the NUL; other values with their bytes.
bool FindVersionValue(const uint8_t *block, const char *subBlock, void **value, uint32_t *length);

} // namespace tkraid::platform::version
