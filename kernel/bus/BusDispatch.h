// The driver's dispatch routines, which choose by the kind of the device a request is sent to.
#pragma once

#include <ntddk.h>

VOID InstallBusDispatch(PDRIVER_OBJECT Driver);
