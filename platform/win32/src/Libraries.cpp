// Library entry notifications: the machine's libraries are told of process attach and detach only, so
// turning thread notifications off always succeeds.
#include "Win32Internal.h"

extern "C" BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }
