// Executive resources: reader/writer locks of kernel code, and the one that guards the loaded-module list.
#pragma once

#include "ke.h"

typedef struct _ERESOURCE {
    LIST_ENTRY SystemResourcesList;
    PVOID Lock; // the simulation's reader/writer lock
    PVOID Reserved[10];
} ERESOURCE, *PERESOURCE;
static_assert(sizeof(ERESOURCE) == 0x68);

NTKERNELAPI NTSTATUS ExInitializeResourceLite(PERESOURCE Resource);
NTKERNELAPI NTSTATUS ExDeleteResourceLite(PERESOURCE Resource);
NTKERNELAPI BOOLEAN ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait);
NTKERNELAPI BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait);
NTKERNELAPI VOID ExReleaseResourceLite(PERESOURCE Resource);

// The loaded-module list's resource: loading and unloading take it exclusive, walkers shared (inside a
// critical region).
NTKERNELAPI ERESOURCE PsLoadedModuleResource;
