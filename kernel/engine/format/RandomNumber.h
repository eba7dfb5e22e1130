// The support library's random numbers (0 to 2^31 - 2), declared here until its own header exists.
#pragma once

#include <wdm.h>

ULONG GenerateRandom(VOID);
