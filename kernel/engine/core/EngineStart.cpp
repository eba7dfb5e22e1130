// The start sequence and its failure path.
#include "EngineStart.h"

#include "BootAutoMount.h"
#include "BusRegistration.h"
#include "ClientEvents.h"
#include "ControlDevice.h"
#include "EngineDispatch.h"
#include "EngineKeys.h"
#include "EngineState.h"
#include "HelperLibrary.h"
#include "Housekeeping.h"
#include "KeyedTable.h"
#include "LogonSessionTermination.h"
#include "ObjectNames.h"
#include "OldStoredDiskConversion.h"
#include "PoolTags.h"
#include "RegistryHelpers.h"
#include "Sha512.h"
#include "Statistics.h"
#include "VolumeDevice.h"
#include "WorkItemContext.h"

namespace {

// Set only when the registration succeeded, so the release step unregisters only what was
// registered.
BOOLEAN g_LogonRoutineRegistered;

// Hashes the control device's object name with SHA-512 into the 64 bytes of ControlNameDigest; an
// empty name or a missing buffer counts as a failure.
NTSTATUS ComputeControlNameDigest() {
    OwnedUnicodeString* name = nullptr;
    NTSTATUS status = QueryObjectName(ControlDevice, &name);
    if (!NT_SUCCESS(status)) return status;
    if (!name->String.Length || !name->String.Buffer) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = Sha512(name->String.Buffer, name->String.Length, ControlNameDigest);
    }
    FreeOwnedString(&name);
    return status;
}

// Destroys both tables (a table whose destruction fails stays) and unregisters the logon routine; a second
// run finds nothing left to free.
VOID ReleaseVolumeTables() {
    if (VolumeTable) DestroyTable(&VolumeTable);
    if (ClientTable) DestroyTable(&ClientTable);
    // The flag is cleared only when unregistering succeeds, so a later run of this routine tries
    // again.
    if (g_LogonRoutineRegistered && NT_SUCCESS(SeUnregisterLogonSessionTerminatedRoutine(LogonSessionTerminated))) {
        g_LogonRoutineRegistered = FALSE;
    }
}

NTSTATUS CreateTablesAndHousekeeping() {
    // The client table gets a callback that drops each entry's reference when the entry goes; the
    // volume table gets none.
    NTSTATUS status = CreateTable(&ClientTable, TRUE, DereferenceTableObjectCallback);
    if (NT_SUCCESS(status)) status = CreateTable(&VolumeTable, FALSE, nullptr);
    if (NT_SUCCESS(status)) {
        status = SeRegisterLogonSessionTerminatedRoutine(LogonSessionTerminated);
        g_LogonRoutineRegistered = NT_SUCCESS(status);
    }
    // The housekeeping thread starts last, after the tables it walks exist; a failure at any step
    // here releases the tables and the registration.
    if (NT_SUCCESS(status)) status = StartHousekeepingThread();
    if (!NT_SUCCESS(status)) ReleaseVolumeTables();
    return status;
}

VOID ConvertOldStoredDisks() {
    UNICODE_STRING pattern = RTL_CONSTANT_STRING(u"?:");
    ForEachRegistryValue(AutoKey, nullptr, &pattern, ConvertOldAutoVolumeValue, nullptr);
}

VOID QueueBootAutoMount() {
    // Nonpaged, because the work item inside the record is handed to a system worker thread.
    auto* record =
        static_cast<WorkItemContext*>(PoolAllocateRoutine(sizeof(WorkItemContext), TAG_GENERAL, NonPagedPoolNx));
    if (!record) return; // the start goes on without the auto-mount
    InitWorkItemContext(record, FALSE, RunBootAutoMount, nullptr);
    // The boot auto-mount runs later on a delayed worker thread, so StartEngine returns without
    // waiting for any store to open.
    ExQueueWorkItem(&record->Item, DelayedWorkQueue);
}

// The housekeeping thread is stopped first, before the tables it walks are destroyed and before
// the driver's image can go away.
VOID UndoStart() {
    StopHousekeepingThread();
    DeleteControlDevice();
    ReleaseVolumeTables();
    CloseEngineKeys();
    ReleaseBusControlDevice();
    ShutdownHelperLibrary();
}

} // namespace

NTSTATUS StartEngine(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath) {
    PAGED_CODE();
    // Run first, so that the failure path finds the globals in their reset state for every step
    // not yet reached.
    ResetEngineState();
    g_LogonRoutineRegistered = FALSE;

    NTSTATUS status = InitHelperLibrary(Driver, RegistryPath);
    // Every device the engine makes through the library is a volume device; the control device has its own.
    DeviceExtensionSize = VOLUME_DEVICE_EXTENSION_SIZE;
    if (NT_SUCCESS(status)) status = CreateControlDevice();
    if (NT_SUCCESS(status)) {
        // Initialized before the housekeeping thread starts below, because that thread waits on
        // HousekeepingEvent and its passes take GlobalMutex.
        KeInitializeMutex(&GlobalMutex, 0);
        KeInitializeEvent(&HousekeepingEvent, SynchronizationEvent, FALSE);
        status = ComputeControlNameDigest();
    }
    if (NT_SUCCESS(status)) status = CreateTablesAndHousekeeping();
    if (NT_SUCCESS(status)) status = OpenEngineKeys();
    if (NT_SUCCESS(status)) status = RegisterWithBus();
    // Every failing step takes this one path, and UndoStart releases whatever had been built.
    if (!NT_SUCCESS(status)) {
        UndoStart();
        return status;
    }

    // From here on the start cannot fail.
    SetEngineDispatchTable(Driver);
    // Its status is ignored: the engine runs without statistics when the key or thread cannot be
    // made.
    StartStatistics();
    // Runs to its end before the auto-mount is queued, so the mount finds old-form disks already
    // written as subkeys.
    ConvertOldStoredDisks();
    QueueBootAutoMount();
    return STATUS_SUCCESS;
}
