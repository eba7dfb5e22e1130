// The translation of NT statuses into Win32 error codes.
#pragma once

#include "windef.h"

#include <ntstatus.h>

extern "C" ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status);
