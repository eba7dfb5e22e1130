// Joining relation lists.
#include "DeviceRelations.h"

#include "BusState.h"

namespace {

// Gives up a list the caller owns: each device's reference is dropped, then the list is freed; a
// null list is left as it is.
VOID DropRelations(PDEVICE_RELATIONS* Relations) {
    if (!*Relations) return;
    for (ULONG i = 0; i < (*Relations)->Count; i++) ObDereferenceObject((*Relations)->Objects[i]);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Relations));
}

} // namespace

// Count 0 still reserves one slot, and the size is computed in 64 bits so a large Count cannot
// wrap it.
PDEVICE_RELATIONS AllocateDeviceRelations(ULONG Count) {
    ULONGLONG size = FIELD_OFFSET(DEVICE_RELATIONS, Objects) + (ULONGLONG)(Count ? Count : 1) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(PoolAllocateRoutine(size, TAG_BUS_ANSWER, PagedPool));
    if (relations) relations->Count = 0;
    return relations;
}

// Added must be non-null. References move into the joined list unchanged, so the old lists are
// freed without dereferencing their devices.
NTSTATUS JoinDeviceRelations(PIRP Irp, PDEVICE_RELATIONS Added) {
    auto* existing = reinterpret_cast<PDEVICE_RELATIONS>(Irp->IoStatus.Information);
    ULONG before = existing ? existing->Count : 0;
    PDEVICE_RELATIONS joined = AllocateDeviceRelations(before + Added->Count);
    if (!joined) {
        DropRelations(&existing);
        DropRelations(&Added);
        Irp->IoStatus.Information = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < before; i++) joined->Objects[joined->Count++] = existing->Objects[i];
    for (ULONG i = 0; i < Added->Count; i++) joined->Objects[joined->Count++] = Added->Objects[i];
    if (existing) PoolFreeRoutine(reinterpret_cast<PVOID*>(&existing));
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&Added));
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(joined);
    return STATUS_SUCCESS;
}
