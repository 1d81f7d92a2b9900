// One include, named by the build: compiled as part of one room of tkraid, it
// builds only when that room may see the header.
#include TKRAID_PROBE_HEADER
