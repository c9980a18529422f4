// SPDX-License-Identifier: Zlib
// Compiled, not run, by the framework.FormatCheck tests: a console call
// whose format the plugin's formatter takes compiles; the same call with a
// length letter ("%lu", which printf's own rules accept with an unsigned
// long) stops the compile with the check's message.
#include "plugin/plugin.h"

void probe() {
#ifdef PROBE_REFUSED
    Con_Printf("%lu|%u\n", 5ul, 7u);
#else
    Con_Printf("%u|%u\n", 5u, 7u);
    Con_DPrintf("plain\n");
    Sys_Errorf("%s\n", "text");
#endif
}
