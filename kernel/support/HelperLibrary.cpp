// Start and teardown of the support library.
#include "HelperLibrary.h"

#include "DriverContext.h"
#include "LookasidePool.h"
#include "ProcessContext.h"
#include "SystemPaths.h"
#include "TaggedReference.h"

namespace {

// TRUE when the start may go on after a context step; the first "too early" status is kept for the end.
BOOLEAN ContinueAfter(NTSTATUS Status, NTSTATUS* Deferred) {
    if (Status == STATUS_REINITIALIZATION_NEEDED) {
        if (NT_SUCCESS(*Deferred)) *Deferred = Status;
        return TRUE;
    }
    return NT_SUCCESS(Status);
}

} // namespace

NTSTATUS InitHelperLibrary(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);
    PoolAllocateRoutine = AllocatePoolBlock;
    PoolFreeRoutine = FreePoolBlock;

    NTSTATUS deferred = STATUS_SUCCESS;
    NTSTATUS status = InitSystemPaths();
    if (!ContinueAfter(status, &deferred)) return status;
    status = InitDriverContext(Driver);
    if (!ContinueAfter(status, &deferred)) return status;
    status = InitProcessContext();
    if (!ContinueAfter(status, &deferred)) return status;

    status = CreateLookasidePools();
    if (!NT_SUCCESS(status)) return status;
    LookUpTaggedReferenceRoutines();
    return deferred;
}

VOID ShutdownHelperLibrary() {
    ReleaseProcessContext();
    FreeDriverContext();
    FreeSystemPaths();
    DeleteLookasidePools();
}
