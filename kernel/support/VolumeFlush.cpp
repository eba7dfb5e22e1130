// Flushing a volume's file system through an open of its storage device.
#include "FileAccess.h"
#include "PoolTags.h"
#include "TaggedReference.h"
#include "VolumeControl.h"

namespace {

typedef NTSTATUS (*FLUSH_BUFFERS_FILE)(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);

// The storage device's NT name as an owned string.
NTSTATUS QueryDeviceName(PDEVICE_OBJECT Device, OwnedUnicodeString** Name) {
    ULONG length = 0;
    // The first query passes no buffer, only to learn the size. The three statuses accepted here
    // all mean that a length was reported; any other failure ends the query.
    NTSTATUS status = ObQueryNameString(Device, nullptr, 0, &length);
    if (!NT_SUCCESS(status) && status != STATUS_INFO_LENGTH_MISMATCH && status != STATUS_BUFFER_TOO_SMALL)
        return status;
    if (!length) return STATUS_OBJECT_NAME_INVALID;
    // The buffer is twice the reported size (for example, 80 reported gives 160 allocated), which
    // leaves slack over the first answer for the second query.
    ULONG size = length * 2;
    auto* info = static_cast<POBJECT_NAME_INFORMATION>(PoolAllocateRoutine(size, TAG_OBJECT_NAME, NonPagedPoolNx));
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    status = ObQueryNameString(Device, info, size, &length);
    // The name is copied into an owned string so the query buffer can be freed here. A failure of
    // the second query or of the copy is returned as it is.
    if (NT_SUCCESS(status)) status = DuplicateUnicodeString(Name, &info->Name);
    PVOID block = info;
    PoolFreeRoutine(&block);
    return status;
}

// The flush as an IRP_MJ_FLUSH_BUFFERS to the file system's volume device for the handle's file object.
NTSTATUS SendFlushRequest(PDEVICE_OBJECT FileSystemDevice, HANDLE Handle) {
    PVOID object;
    // This reference is dropped here only when no IRP can be built. Otherwise it travels with the
    // request.
    NTSTATUS status = ReferenceObjectByHandleTagged(Handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* file = static_cast<PFILE_OBJECT>(object);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, FileSystemDevice, nullptr, 0, nullptr, &event, &iosb);
    if (!irp) {
        DereferenceObjectTagged(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // The file system identifies the target of the flush by the file object in its own stack
    // location, so it is set on the next location, the one the callee sees.
    next->FileObject = file;
    next->DeviceObject = FileSystemDevice;
    irp->RequestorMode = ExGetPreviousMode();
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file; // the reference passes to the request
    irp->Flags |= IRP_SYNCHRONOUS_API;
    status = IofCallDriver(FileSystemDevice, irp);
    // Only a pending request needs the wait. Otherwise the status returned by IofCallDriver is
    // already final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    // Success statuses other than STATUS_SUCCESS, such as warnings, are folded into
    // STATUS_SUCCESS.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

} // namespace

NTSTATUS FlushVolumeFileBuffers(PDEVICE_OBJECT FileSystemDevice) {
    PAGED_CODE();
    if (!FileSystemDevice) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT storage = nullptr;
    if (!NT_SUCCESS(IoGetDiskDeviceObject(FileSystemDevice, &storage)) || !storage) return STATUS_INVALID_PARAMETER;
    OwnedUnicodeString* name = nullptr;
    NTSTATUS status = QueryDeviceName(storage, &name);
    HANDLE handle = nullptr;
    if (NT_SUCCESS(status)) {
        // The handle is opened on the storage device's name, not on the file system device, and
        // shares read, write and delete so other open handles do not refuse it.
        status = OpenFileByName(&name->String, nullptr, TRUE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &handle, nullptr);
    }
    if (NT_SUCCESS(status)) {
        UNICODE_STRING routine = RTL_CONSTANT_STRING(u"ZwFlushBuffersFile");
        auto flush = reinterpret_cast<FLUSH_BUFFERS_FILE>(MmGetSystemRoutineAddress(&routine));
        if (flush) {
            IO_STATUS_BLOCK iosb;
            status = flush(handle, &iosb);
        } else {
            status = SendFlushRequest(FileSystemDevice, handle);
        }
        ZwClose(handle);
    }
    FreeOwnedString(&name);
    DereferenceObjectTagged(storage);
    return status;
}
