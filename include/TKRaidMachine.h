/*
 * The emulated machine of the Linux build.
 *
 * On Linux the library answers the driver's commands from an emulated machine
 * (a directory with machine.toml and disk images) instead of a driver. When
 * no controller is found, these say where the library looked and why the
 * machine could not be opened, so that a tool can tell "no machine here"
 * from "machine.toml is broken". Linux only.
 */
#ifndef TKRAID_MACHINE_H
#define TKRAID_MACHINE_H

#include "TKRaidAPI.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the machine directory the library reads (TKRAID_MACHINE, else the
 * per-user default) into `buffer`, cut to `size` - 1 bytes and zero-ended.
 * Returns the full length, without the zero. */
TKRAID_API uint32_t TKRAID_CALL TKRaidMachineDirectory(char *buffer, uint32_t size);

/* Copies why the machine's first controller could not be opened the last
 * time the library tried (e.g. "machine.toml:21: field channel: ..."), or ""
 * when it opened or was never tried. Same buffer rules. */
TKRAID_API uint32_t TKRAID_CALL TKRaidMachineError(char *buffer, uint32_t size);

/* One of the library's switches as the library reads it, from the settings
 * key SYSTEM\CurrentControlSet\Services\tkraid\Private of the machine's
 * registry: 1 when present and 1, 0 when present and anything else, -1 when
 * missing or unreadable. */
TKRAID_API int TKRAID_CALL TKRaidMachineSetting(const char *valueName);

#ifdef __cplusplus
}
#endif

#endif
