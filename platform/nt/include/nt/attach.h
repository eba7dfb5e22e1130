// Attaching a thread to the address space of another process.
#pragma once

#include "ke.h"

typedef struct _KAPC_STATE {
    PKPROCESS Process;         // the process the thread was in before the attach
    PKPROCESS AttachedProcess; // the process attached to by the attach that filled this record
    ULONG Depth;               // attach depth after that attach, checked when detaching
    BOOLEAN InProgress;
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;

NTKERNELAPI VOID KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState);
NTKERNELAPI VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState);
