// The engine's long-running system threads, started so that the engine can wait for their end.
#pragma once

#include <wdm.h>

typedef VOID (*ENGINE_THREAD_ROUTINE)(PVOID Context);

// Starts a thread of the System process running Routine(Context). With Thread the thread object comes back
// referenced (DereferenceObjectTagged), so a caller can wait for it to end.
NTSTATUS StartEngineThread(ENGINE_THREAD_ROUTINE Routine, PVOID Context, PETHREAD* Thread);
