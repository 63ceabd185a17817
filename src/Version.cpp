// The loaded library's version, for programs that want to know which build they run with.
#include "lumoportmap/Version.h"

const char *LumoPortMapVersion() { return LUMOPORTMAP_VERSION; }
