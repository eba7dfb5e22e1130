// File opens, details and direct reads.
#include "FileAccess.h"

#include "DeviceIoctl.h"
#include "DevicePaths.h"

namespace {

BOOLEAN IsDriveForm(PCUNICODE_STRING Path) {
    if (Path->Length < 4 || !Path->Buffer) return FALSE;
    WCHAR c = Path->Buffer[0];
    return ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) && Path->Buffer[1] == u':';
}

} // namespace

NTSTATUS OpenFileInSystem(PCUNICODE_STRING Path, PDEVICE_OBJECT DeviceHint, ULONG Disposition,
                          PLARGE_INTEGER AllocationSize, PVOID Reserved, ACCESS_MASK DesiredAccess, ULONG ShareAccess,
                          ULONG CreateOptions, ULONG IoOptions, ULONG Flags, PHANDLE Handle, PVOID Reserved2) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(Reserved2);
    if (!Path) return STATUS_INVALID_PARAMETER;
    // With the standard values (FILE_SUPERSEDE 0, FILE_OPEN 1, FILE_CREATE 2 through
    // FILE_OVERWRITE_IF 5), only FILE_OPEN and values outside this set need an out handle;
    // FILE_OPEN_IF falls inside the range.
    BOOLEAN handleOptional =
        Disposition == FILE_SUPERSEDE || (Disposition >= FILE_CREATE && Disposition <= FILE_OVERWRITE_IF);
    if (!Handle && !handleOptional) return STATUS_INVALID_PARAMETER;

    OwnedUnicodeString* resolved = nullptr;
    PCUNICODE_STRING name = Path;
    if (IsDriveForm(Path)) {
        // name then points into resolved, so resolved must stay alive until the create call
        // returns; it is freed at the end on both outcomes of the create.
        if (!NT_SUCCESS(ResolveDosPath(Path, TRUE, &resolved))) return STATUS_OBJECT_NAME_INVALID;
        name = &resolved->String;
    }
    OBJECT_ATTRIBUTES attributes;
    // There is no root directory, so name must be a full object path; OBJ_KERNEL_HANDLE makes the
    // handle a kernel handle whatever process is current.
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(name), OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK iosb{};
    // AllocationSize is passed only with OPEN_FLAG_ALLOCATION_SIZE, so without the flag its value
    // is ignored. FILE_SYNCHRONOUS_IO_NONALERT is always added, which needs SYNCHRONIZE in
    // DesiredAccess.
    NTSTATUS status = IoCreateFileSpecifyDeviceObjectHint(
        &handle, DesiredAccess, &attributes, &iosb, (Flags & OPEN_FLAG_ALLOCATION_SIZE) ? AllocationSize : nullptr,
        FILE_ATTRIBUTE_NORMAL, ShareAccess, Disposition, CreateOptions | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0,
        CreateFileTypeNone, nullptr, IoOptions | IO_NO_PARAMETER_CHECKING, DeviceHint);
    // On failure *Handle is not written and keeps whatever the caller had there.
    if (NT_SUCCESS(status)) {
        if (Handle)
            *Handle = handle;
        else
            ZwClose(handle);
    }
    FreeOwnedString(&resolved);
    return status;
}

NTSTATUS OpenFileByName(PCUNICODE_STRING Path, PVOID Reserved, BOOLEAN Write, ULONG ShareAccess, PHANDLE Handle,
                        PDEVICE_OBJECT DeviceHint) {
    UNREFERENCED_PARAMETER(Reserved);
    // Both rights sets include SYNCHRONIZE, which the synchronous open added by OpenFileInSystem
    // requires.
    ACCESS_MASK access = Write ? FILE_ALL_ACCESS : (SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_READ_EA | FILE_READ_DATA);
    // FILE_OPEN makes the out handle mandatory, FILE_NON_DIRECTORY_FILE turns a directory into a
    // failure, and Flags 0 means no allocation size.
    return OpenFileInSystem(Path, DeviceHint, FILE_OPEN, nullptr, nullptr, access, ShareAccess, FILE_NON_DIRECTORY_FILE,
                            0, 0, Handle, nullptr);
}

NTSTATUS QueryFileDetails(HANDLE Handle, FileDetails* Details) {
    PAGED_CODE();
    if (!Handle || !Details) return STATUS_INVALID_PARAMETER;
    IO_STATUS_BLOCK iosb;
    FILE_BASIC_INFORMATION basic;
    FILE_STANDARD_INFORMATION standard;
    FILE_EA_INFORMATION ea;
    FILE_INTERNAL_INFORMATION internal;
    // Details is written only after all four queries succeed, so any failure leaves it untouched.
    NTSTATUS status = ZwQueryInformationFile(Handle, &iosb, &basic, sizeof(basic), FileBasicInformation);
    if (NT_SUCCESS(status))
        status = ZwQueryInformationFile(Handle, &iosb, &standard, sizeof(standard), FileStandardInformation);
    if (NT_SUCCESS(status)) status = ZwQueryInformationFile(Handle, &iosb, &ea, sizeof(ea), FileEaInformation);
    if (NT_SUCCESS(status))
        status = ZwQueryInformationFile(Handle, &iosb, &internal, sizeof(internal), FileInternalInformation);
    if (!NT_SUCCESS(status)) return status;
    // Only the directory and delete-pending bits can be set; every other bit of Flags comes out
    // zero.
    Details->Flags =
        (standard.Directory ? FILE_DETAILS_DIRECTORY : 0) | (standard.DeletePending ? FILE_DETAILS_DELETE_PENDING : 0);
    Details->FileId = (ULONGLONG)internal.IndexNumber.QuadPart;
    Details->FileAttributes = basic.FileAttributes;
    Details->NumberOfLinks = standard.NumberOfLinks;
    Details->CreationTime = (ULONGLONG)basic.CreationTime.QuadPart;
    Details->LastAccessTime = (ULONGLONG)basic.LastAccessTime.QuadPart;
    Details->LastWriteTime = (ULONGLONG)basic.LastWriteTime.QuadPart;
    Details->ChangeTime = (ULONGLONG)basic.ChangeTime.QuadPart;
    Details->EndOfFile = (ULONGLONG)standard.EndOfFile.QuadPart;
    Details->AllocationSize = (ULONGLONG)standard.AllocationSize.QuadPart;
    Details->EaSize = ea.EaSize;
    return STATUS_SUCCESS;
}

NTSTATUS ProbeAndLockPagesSafe(PMDL Mdl) {
    // A NULL Mdl is the only failure this returns.
    if (!Mdl) return STATUS_INVALID_PARAMETER;
    // The simulated probe reports a bad range as a stop instead of raising; there is nothing to catch.
    MmProbeAndLockPages(Mdl, KernelMode, IoWriteAccess);
    return STATUS_SUCCESS;
}

NTSTATUS ReadFileDirect(PFILE_OBJECT FileObject, PVOID Reserved, PVOID Reserved2, LONGLONG Offset, PVOID Buffer,
                        ULONG Length, PULONG BytesRead) {
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(Reserved2);
    if (!FileObject || !Buffer) return STATUS_INVALID_PARAMETER;
    // A direct device open sends the read to that device; otherwise it goes to the top of the
    // stack that handles the file, such as the file system or a filter attached above it.
    PDEVICE_OBJECT device =
        (FileObject->Flags & FO_DIRECT_DEVICE_OPEN) ? FileObject->DeviceObject : IoGetRelatedDeviceObject(FileObject);
    if (!device) return STATUS_INVALID_PARAMETER;
    LARGE_INTEGER offset;
    offset.QuadPart = Offset;

    // The fast path is tried only for a file whose cache is set up, that supports caching and that
    // allows buffering.
    BOOLEAN cached = FileObject->PrivateCacheMap && (FileObject->Flags & FO_CACHE_SUPPORTED) &&
                     !(FileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING);
    PFAST_IO_DISPATCH fastIo = device->DriverObject->FastIoDispatch;
    // On 64-bit, FastIoRead sits at offset 0x10 (the 4-byte size padded to 8, then
    // FastIoCheckIfPossible), so a table of at least 0x18 bytes contains it.
    if (cached && fastIo && fastIo->SizeOfFastIoDispatch >= 0x18 && fastIo->FastIoRead) {
        IO_STATUS_BLOCK iosb{};
        // Wait is TRUE and the lock key is 0; when FastIoRead returns FALSE nothing was done and
        // the request path below is used.
        if (fastIo->FastIoRead(FileObject, &offset, Length, TRUE, 0, Buffer, &iosb, device)) {
            // On this path the byte count is stored only for success, STATUS_FILE_INVALID or
            // STATUS_PROCEDURE_NOT_FOUND.
            if (BytesRead && (NT_SUCCESS(iosb.Status) || iosb.Status == STATUS_FILE_INVALID ||
                              iosb.Status == STATUS_PROCEDURE_NOT_FOUND)) {
                *BytesRead = (ULONG)iosb.Information;
            }
            return iosb.Status;
        }
    }
    if (FileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING) {
        // A zero SectorSize counts as 512. With 512, offset 1024 and length 4096 pass, but offset
        // 100 is rejected. Zero passes either test.
        ULONG sector = device->SectorSize ? device->SectorSize : 512;
        if ((Offset && (ULONGLONG)Offset % sector) || (Length && Length % sector)) return STATUS_INVALID_PARAMETER_MIX;
    }

    IO_STATUS_BLOCK iosb{};
    // For a device using direct I/O the request already carries an MDL for Buffer; otherwise
    // MdlAddress stays NULL, and the step below checks this.
    PIRP irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, device, Buffer, Length, &offset, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->FileObject = FileObject;
    next->DeviceObject = device;
    next->Parameters.Read.Key = 0;
    irp->RequestorMode = ExGetPreviousMode();
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = FileObject;

    if (!irp->MdlAddress && SystemProcess && PsGetCurrentProcess() != SystemProcess && Buffer >= MmSystemRangeStart) {
        // Passing irp makes the MDL the IRP's MdlAddress. The failure branch clears that field
        // before IoFreeIrp, and the final loop frees it.
        PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, irp);
        if (!mdl) {
            IoFreeIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        KAPC_STATE state;
        KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(SystemProcess), &state);
        NTSTATUS locked = ProbeAndLockPagesSafe(mdl);
        KeUnstackDetachProcess(&state);
        if (!NT_SUCCESS(locked)) {
            IoFreeMdl(mdl);
            irp->MdlAddress = nullptr;
            IoFreeIrp(irp);
            return locked;
        }
    }
    irp->Flags |= IRP_READ_OPERATION | IRP_INPUT_OPERATION;
    if (FileObject->Flags & FO_NO_INTERMEDIATE_BUFFERING) irp->Flags |= IRP_NOCACHE;

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The completion routine gets &event on success, error and cancel; the wait happens only when
    // the driver returned STATUS_PENDING.
    IoSetCompletionRoutine(irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // The final status is taken from the IRP, not from IoCallDriver, so a pending request reports
    // its finished result.
    status = irp->IoStatus.Status;
    if (BytesRead) *BytesRead = (ULONG)irp->IoStatus.Information;

    // IoFreeIrp does not release MDLs, so every chained MDL is unlocked if locked and freed before
    // the IRP goes.
    while (PMDL mdl = irp->MdlAddress) {
        irp->MdlAddress = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    IoFreeIrp(irp);
    return status;
}
