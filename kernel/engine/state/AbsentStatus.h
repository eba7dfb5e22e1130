// The statuses that mean "no such file, key or link" wherever the engine tests for existence.
#pragma once

#include <wdm.h>

BOOLEAN IsAbsentStatus(NTSTATUS Status);
