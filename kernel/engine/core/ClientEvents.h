// Registered clients and the events sent to them by user-mode APC.
#pragma once

#include <wdm.h>

struct VolumeObject;

// Sends one event about one volume to every registered client. With TakeLock the walk holds
// GlobalMutex; without it the caller already holds it.
VOID NotifyClients(VolumeObject* Volume, ULONG EventCode, BOOLEAN TakeLock);
