// The driver's state and the helpers every dispatch routine uses.
#include "BusState.h"

BusDriverState BusDriver;

KindRecordHead* KindRecordOf(PDEVICE_OBJECT Device) {
    // Returns null for a null device, a missing extension, a device of another driver, a header
    // flagged as control, or a header with no record.
    if (!Device || !Device->DeviceExtension || Device->DriverObject != DriverObject) return nullptr;
    auto* header = static_cast<DeviceExtensionHeader*>(Device->DeviceExtension);
    if ((header->Flags & HEADER_FLAG_CONTROL) || !header->KindRecord) return nullptr;
    return static_cast<KindRecordHead*>(header->KindRecord);
}

NTSTATUS CompleteBusRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}
