// The engine's requests to the control device: registration of its callbacks, and the creation, removal
// and lookup of child disks. Malformed input is refused before anything changes.
#include "ControlRequests.h"

#include "BusState.h"
#include "ChildDisks.h"

namespace {

// The request's one system buffer and its two lengths; handlers read input from Buffer and write
// output back over the same bytes, so output replaces input.
struct ControlRequest {
    PVOID Buffer;
    ULONG InputLength;
    ULONG OutputLength;
};

// Accepts only a table of exactly the callback struct's size with Notify set; it is copied whole,
// so a later registration replaces every callback, including any left null.
NTSTATUS RegisterEngine(const ControlRequest& r, ULONG_PTR*) {
    if (r.InputLength != sizeof(DISKBUS_ENGINE_CALLBACKS)) return STATUS_INVALID_BUFFER_SIZE;
    auto* table = static_cast<const DISKBUS_ENGINE_CALLBACKS*>(r.Buffer);
    if (!table->Notify) return STATUS_INVALID_USER_BUFFER;
    RtlCopyMemory(&BusDriver.EngineCallbacks, table, sizeof(*table));
    return STATUS_SUCCESS;
}

// Example that passes: SectorSize 4096, MaxTransferLength 65536 and DiskSize 16 MiB, each a
// multiple of the one below it. SectorSize 520 fails the multiple-of-512 test, and a zero
// EngineContext or DiskSize fails at once.
BOOLEAN CreateInputValid(const DISKBUS_CREATE_DISK_INPUT& in) {
    return in.EngineContext && in.DiskSize && in.SectorSize >= 512 && in.MaxTransferLength >= in.SectorSize &&
           in.MaxTransferLength % in.SectorSize == 0 && in.DiskSize % in.SectorSize == 0 && in.SectorSize % 512 == 0;
}

// The input is copied out before the checks because the same buffer later receives the device
// pointer. That pointer, null when creation fails, and its size are written back whatever the
// status.
NTSTATUS CreateDisk(const ControlRequest& r, ULONG_PTR* information) {
    if (r.InputLength != sizeof(DISKBUS_CREATE_DISK_INPUT) || r.OutputLength != sizeof(PDEVICE_OBJECT))
        return STATUS_INVALID_BUFFER_SIZE;
    DISKBUS_CREATE_DISK_INPUT input;
    RtlCopyMemory(&input, r.Buffer, sizeof(input));
    if (!CreateInputValid(input)) return STATUS_INVALID_USER_BUFFER;
    if (!BusDriver.TheBus || !BusDriver.EngineCallbacks.Notify) return STATUS_INVALID_DEVICE_STATE;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = CreateChildDisk(&input, &device);
    RtlCopyMemory(r.Buffer, &device, sizeof(device));
    *information = sizeof(device);
    return status;
}

// Reads the input in place; a longer input is accepted and only a shorter one is refused.
NTSTATUS RemoveDisk(const ControlRequest& r, ULONG_PTR*) {
    if (r.InputLength < sizeof(DISKBUS_REMOVE_DISK_INPUT)) return STATUS_INVALID_PARAMETER;
    auto* input = static_cast<const DISKBUS_REMOVE_DISK_INPUT*>(r.Buffer);
    if (!input->EngineContext) return STATUS_INVALID_PARAMETER;
    if (!BusDriver.TheBus) return STATUS_INVALID_DEVICE_STATE;
    return RemoveChildDisk(input->EngineContext);
}

// Information is set to the output size before the bus and null checks, so those failures report
// it too. A pointer that is no child ends with Found 0 and EngineContext 0, and FindChildDisk's
// status is returned.
NTSTATUS FindDisk(const ControlRequest& r, ULONG_PTR* information) {
    if (r.InputLength != sizeof(PDEVICE_OBJECT) || r.OutputLength != sizeof(DISKBUS_FIND_DISK_OUTPUT))
        return STATUS_INVALID_BUFFER_SIZE;
    PDEVICE_OBJECT device;
    RtlCopyMemory(&device, r.Buffer, sizeof(device));
    *information = sizeof(DISKBUS_FIND_DISK_OUTPUT);
    if (!BusDriver.TheBus) return STATUS_DEVICE_NOT_READY;
    if (!device) return STATUS_INVALID_PARAMETER;
    DISKBUS_FIND_DISK_OUTPUT output{};
    NTSTATUS status = FindChildDisk(device, &output.EngineContext);
    output.Found = NT_SUCCESS(status);
    if (!output.Found) output.EngineContext = 0;
    RtlCopyMemory(r.Buffer, &output, sizeof(output));
    return status;
}

// One row per internal control code; ControlDeviceInternalControl scans the rows in order for a
// match.
struct ControlEntry {
    ULONG Code;
    NTSTATUS (*Handler)(const ControlRequest&, ULONG_PTR*);
};

const ControlEntry kControlEntries[] = {
    {IOCTL_DISKBUS_REGISTER_ENGINE, RegisterEngine},
    {IOCTL_DISKBUS_CREATE_DISK, CreateDisk},
    {IOCTL_DISKBUS_REMOVE_DISK, RemoveDisk},
    {IOCTL_DISKBUS_FIND_DISK, FindDisk},
};

} // namespace

// A matched code with no system buffer is refused: STATUS_INVALID_USER_BUFFER when a length is
// nonzero, else STATUS_INVALID_BUFFER_SIZE. A code with no row gets STATUS_INVALID_DEVICE_REQUEST,
// and every path completes the IRP here.
NTSTATUS ControlDeviceInternalControl(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ControlRequest request{Irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
                           stack->Parameters.DeviceIoControl.OutputBufferLength};
    for (const ControlEntry& entry : kControlEntries) {
        if (entry.Code != stack->Parameters.DeviceIoControl.IoControlCode) continue;
        if (!request.Buffer && (request.InputLength || request.OutputLength))
            return CompleteBusRequest(Irp, STATUS_INVALID_USER_BUFFER, 0);
        if (!request.Buffer) return CompleteBusRequest(Irp, STATUS_INVALID_BUFFER_SIZE, 0);
        ULONG_PTR information = 0;
        NTSTATUS status = entry.Handler(request, &information);
        return CompleteBusRequest(Irp, status, information);
    }
    return CompleteBusRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
