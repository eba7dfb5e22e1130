// Memory manager: system routine lookup (the rest grows with the store).
#pragma once

#include "../ntdef.h"

NTKERNELAPI PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);
