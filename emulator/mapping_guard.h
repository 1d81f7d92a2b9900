// Shared file mappings that cannot kill the process. A page of a mapped file
// that is gone (the file was shortened under the mapping) or that cannot be
// given room (a hole written first on a full file system) raises SIGBUS; in a
// guarded range a zero page takes its place, the range is marked lost and the
// access goes on, so that the command in progress can fail with a reason.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tkemu {

// Guards [address, +length); returns its slot, -1 when none is free (the
// range then stays unguarded). The first call installs the SIGBUS handler;
// signals outside every guarded range go to the handler there was before.
int GuardMapping(void *address, size_t length);
void UnguardMapping(int slot);

// Whether a page of the slot's range was lost since it was guarded.
bool MappingLost(int slot);

// Counts every page lost in the process; a change tells that some mapping
// was lost, without looking at each.
uint64_t MappingLosses();

} // namespace tkemu
