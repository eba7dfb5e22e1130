// File services over file handles: read, write, information, volume information, directories, flush and
// file-system controls, each one IRP to the file's file system; IoCreateFile with a device hint.
#include "FileObjectLock.h"
#include "HostFiles.h"
#include "KernelCaller.h"

#include <sim/Verifier.h>

#include <cstring>

using namespace ntos;

namespace {

// One service's request: Major picks the IRP major function, Minor and Flags are copied into the
// next stack location, and Access is the mask the handle must grant when it is referenced.
// NtQueryDirectoryFile, for example, fills all four.
struct FileRequest {
    UCHAR Major;
    UCHAR Minor = 0;
    UCHAR Flags = 0;
    ACCESS_MASK Access = 0; // what the handle must grant
};

// Declared ahead of its definition so that SendForHandle can call it.
template <typename Prepare>
NTSTATUS SendForFile(PFILE_OBJECT file, const FileRequest& request, KPROCESSOR_MODE mode, PIO_STATUS_BLOCK iosbOut,
                     Prepare prepare);

// Sends one synchronous request for the file object of a handle and waits for it, under the file object's
// lock when it is synchronous; the caller fills the stack location and buffers through prepare.
template <typename Prepare>
NTSTATUS SendForHandle(HANDLE handle, const FileRequest& request, PIO_STATUS_BLOCK iosbOut, Prepare prepare,
                       PFILE_OBJECT* fileOut = nullptr) {
    // The previous mode is read once. It is used both for the handle's access check and as the
    // IRP's RequestorMode, so the checks that prepare makes see the same mode.
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    // A missing status block is refused before the handle is referenced, so there is nothing to
    // release on this path.
    if (!iosbOut) return STATUS_ACCESS_VIOLATION;
    PVOID object;
    // A zero Access, such as an information class that QueryAccess does not list or a volume query
    // or a flush, asks the handle for no particular right.
    NTSTATUS status = ReferenceByHandle(handle, request.Access, FileType(), mode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* file = static_cast<PFILE_OBJECT>(object);
    {
        // The lock covers building, sending and waiting. It is released before the reference is
        // dropped, so the file object outlives its lock. For a file without FO_SYNCHRONOUS_IO it
        // does nothing.
        FileObjectLock lock(file);
        status = SendForFile(file, request, mode, iosbOut, prepare);
    }
    // With fileOut, the reference moves to the caller, who must dereference it. Without it, the
    // reference is dropped here. No caller in this file passes fileOut.
    if (fileOut)
        *fileOut = file;
    else
        Dereference(file);
    return status;
}

// The same request for a referenced file object.
template <typename Prepare>
NTSTATUS SendForFile(PFILE_OBJECT file, const FileRequest& request, KPROCESSOR_MODE mode, PIO_STATUS_BLOCK iosbOut,
                     Prepare prepare) {
    NTSTATUS status;
    // The request goes to the device at the top of the file's device stack, not to the device
    // object stored in the file.
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    // The event and iosb live on this stack frame and the IRP points at both, so CallAndWait must
    // not return before the request completes.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Built without a buffer: prepare lays out the request's buffers the way its service needs them.
    PIRP irp = IoBuildSynchronousFsdRequest(request.Major, device, nullptr, 0, nullptr, &event, &iosb);
    // On this path and on a failed prepare, iosbOut is left untouched and only the returned status
    // tells the caller.
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    PrivateOf(irp)->ReleasesFile = false; // the caller's reference on the file covers the request
    irp->RequestorMode = mode;
    // A plain assignment replaces whatever flags IoBuildSynchronousFsdRequest set. prepare runs
    // afterwards, so the bits it ORs in (read or write, IRP_NOCACHE) survive.
    irp->Flags = IRP_SYNCHRONOUS_API | IRP_DEFER_IO_COMPLETION;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = request.Minor;
    next->Flags = request.Flags;
    next->FileObject = file;
    // prepare runs only after the common fields are filled in, so it can rely on
    // irp->RequestorMode, which Transfer's page probe uses.
    NTSTATUS prepared = prepare(irp, next, file);
    // The IRP was never sent, so it is freed here and not completed.
    if (!NT_SUCCESS(prepared)) {
        IoFreeIrp(irp);
        return prepared;
    }
    status = CallAndWait(device, irp, &event, &iosb);
    // NT_ERROR is true only for error severity. A warning such as STATUS_BUFFER_OVERFLOW still
    // copies the whole block, so Information reaches the caller. An error writes only Status.
    if (!NT_ERROR(status))
        *iosbOut = iosb;
    else
        iosbOut->Status = status;
    return status;
}

// The byte offset of a read or write: the file's position for a synchronous file given none.
NTSTATUS TransferOffset(PFILE_OBJECT file, PLARGE_INTEGER byteOffset, LARGE_INTEGER* offset) {
    // The position is used when no offset is given, or when the offset is the marker value:
    // LowPart FILE_USE_FILE_POINTER_POSITION with HighPart -1.
    bool usePosition =
        !byteOffset || (byteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION && byteOffset->HighPart == -1);
    if (usePosition) {
        // Only a synchronous file has a current position to fall back on, so any other file must
        // name an offset.
        if (!(FileObjectFlags(file) & FO_SYNCHRONOUS_IO)) return STATUS_INVALID_PARAMETER;
        *offset = file->CurrentByteOffset;
        return STATUS_SUCCESS;
    }
    *offset = *byteOffset;
    return STATUS_SUCCESS;
}

// Read and write share one path. They differ only in major function, required access, IRP flag and
// the probe direction.
NTSTATUS Transfer(bool write, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                  PLARGE_INTEGER ByteOffset) {
    // A zero length with a null buffer is allowed. A nonzero length needs a buffer.
    if (Length && !Buffer) return STATUS_INVALID_USER_BUFFER;
    // Only Major is given, so Minor and Flags stay 0.
    FileRequest r{(UCHAR)(write ? IRP_MJ_WRITE : IRP_MJ_READ)};
    r.Access = write ? FILE_WRITE_DATA : FILE_READ_DATA;
    return SendForHandle(FileHandle, r, IoStatusBlock, [&](PIRP irp, PIO_STACK_LOCATION stack, PFILE_OBJECT file) {
        LARGE_INTEGER offset;
        NTSTATUS status = TransferOffset(file, ByteOffset, &offset);
        if (!NT_SUCCESS(status)) return status;
        // Writes also fill Parameters.Read. Its Length and ByteOffset sit where Parameters.Write
        // keeps them.
        stack->Parameters.Read.Length = Length;
        stack->Parameters.Read.ByteOffset = offset;
        // The caller's pointer is passed as is. The request carries no system buffer copy.
        irp->UserBuffer = Buffer;
        irp->Flags |= write ? IRP_WRITE_OPERATION : IRP_READ_OPERATION;
        // A file opened without intermediate buffering sends every transfer as IRP_NOCACHE.
        if (FileObjectFlags(file) & FO_NO_INTERMEDIATE_BUFFERING) irp->Flags |= IRP_NOCACHE;
        // Direct I/O devices get the caller's buffer described by a locked MDL, freed at completion.
        if (Length && (IoGetRelatedDeviceObject(file)->Flags & DO_DIRECT_IO)) {
            PMDL mdl = AllocateTransferMdl(irp, Buffer, Length);
            // A failed MDL allocation ends prepare with an error, and SendForFile then frees the
            // IRP.
            if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
            // The direction is reversed from the operation: a write only reads the caller's pages,
            // and a read writes into them. The probe uses the IRP's requestor mode.
            MmProbeAndLockPages(mdl, irp->RequestorMode, write ? IoReadAccess : IoWriteAccess);
        }
        return STATUS_SUCCESS;
    });
}

// The access a query or change of an information class needs on the handle.
ACCESS_MASK QueryAccess(FILE_INFORMATION_CLASS cls) {
    // Classes not listed need no particular right on the handle.
    switch (cls) {
    case FileBasicInformation:
    case FileNetworkOpenInformation:
    case FileAttributeTagInformation: return FILE_READ_ATTRIBUTES;
    case FileEaInformation: return FILE_READ_EA;
    default: return 0;
    }
}

// A class not listed needs no particular right. Deletion and rename both require DELETE.
ACCESS_MASK SetAccess(FILE_INFORMATION_CLASS cls) {
    switch (cls) {
    case FileBasicInformation: return FILE_WRITE_ATTRIBUTES;
    case FileDispositionInformation:
    case FileRenameInformation: return DELETE;
    case FileEndOfFileInformation:
    case FileAllocationInformation: return FILE_WRITE_DATA;
    default: return 0;
    }
}

} // namespace

// The event, APC routine, APC context and key are ignored. The call always waits for the request
// before it returns.
extern "C" NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                               PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
    return Transfer(false, FileHandle, IoStatusBlock, Buffer, Length, ByteOffset);
}

extern "C" NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
    return Transfer(true, FileHandle, IoStatusBlock, Buffer, Length, ByteOffset);
}

// A null buffer is accepted only with a zero length, and it is then passed on as a null system
// buffer.
extern "C" NTSTATUS NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                           ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    if (!FileInformation && Length) return STATUS_ACCESS_VIOLATION;
    FileRequest r{IRP_MJ_QUERY_INFORMATION};
    r.Access = QueryAccess(FileInformationClass);
    return SendForHandle(FileHandle, r, IoStatusBlock, [&](PIRP irp, PIO_STACK_LOCATION stack, PFILE_OBJECT) {
        stack->Parameters.QueryFile.Length = Length;
        stack->Parameters.QueryFile.FileInformationClass = FileInformationClass;
        // The caller's buffer becomes SystemBuffer directly, without a copy, so the file system
        // writes straight into it.
        irp->AssociatedIrp.SystemBuffer = FileInformation;
        return STATUS_SUCCESS;
    });
}

extern "C" NTSTATUS NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                         ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    // Same rule as the query: a null buffer only with a zero length.
    if (!FileInformation && Length) return STATUS_ACCESS_VIOLATION;
    FileRequest r{IRP_MJ_SET_INFORMATION};
    r.Access = SetAccess(FileInformationClass);
    return SendForHandle(FileHandle, r, IoStatusBlock, [&](PIRP irp, PIO_STACK_LOCATION stack, PFILE_OBJECT) {
        stack->Parameters.SetFile.Length = Length;
        stack->Parameters.SetFile.FileInformationClass = FileInformationClass;
        irp->AssociatedIrp.SystemBuffer = FileInformation;
        return STATUS_SUCCESS;
    });
}

// No access is required on the handle, so any handle to the file may query its volume.
extern "C" NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                                 ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
    if (!FsInformation && Length) return STATUS_ACCESS_VIOLATION;
    FileRequest r{IRP_MJ_QUERY_VOLUME_INFORMATION};
    return SendForHandle(FileHandle, r, IoStatusBlock, [&](PIRP irp, PIO_STACK_LOCATION stack, PFILE_OBJECT) {
        stack->Parameters.QueryVolume.Length = Length;
        stack->Parameters.QueryVolume.FsInformationClass = FsInformationClass;
        irp->AssociatedIrp.SystemBuffer = FsInformation;
        return STATUS_SUCCESS;
    });
}

// Unlike the information queries, a directory query rejects both a null buffer and a zero length.
extern "C" NTSTATUS NtQueryDirectoryFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID,
                                         PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                         FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                                         PUNICODE_STRING FileName, BOOLEAN RestartScan) {
    if (!FileInformation || !Length) return STATUS_INVALID_PARAMETER;
    FileRequest r{IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY};
    // For example, RestartScan TRUE with ReturnSingleEntry FALSE gives SL_RESTART_SCAN alone in
    // the stack location's flags.
    r.Flags = (UCHAR)((RestartScan ? SL_RESTART_SCAN : 0) | (ReturnSingleEntry ? SL_RETURN_SINGLE_ENTRY : 0));
    r.Access = FILE_LIST_DIRECTORY;
    return SendForHandle(FileHandle, r, IoStatusBlock, [&](PIRP irp, PIO_STACK_LOCATION stack, PFILE_OBJECT) {
        stack->Parameters.QueryDirectory.Length = Length;
        // The FileName pointer is passed as given. A null pointer means no name filter is
        // supplied.
        stack->Parameters.QueryDirectory.FileName = FileName;
        stack->Parameters.QueryDirectory.FileInformationClass = FileInformationClass;
        irp->UserBuffer = FileInformation;
        return STATUS_SUCCESS;
    });
}

// A flush has no parameters, so its prepare only reports success. It needs no particular access.
extern "C" NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    FileRequest r{IRP_MJ_FLUSH_BUFFERS};
    return SendForHandle(FileHandle, r, IoStatusBlock,
                         [](PIRP, PIO_STACK_LOCATION, PFILE_OBJECT) { return STATUS_SUCCESS; });
}

extern "C" NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                                    ULONG FsControlCode, PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                    ULONG OutputBufferLength) {
    if ((InputBufferLength && !InputBuffer) || (OutputBufferLength && !OutputBuffer)) return STATUS_INVALID_USER_BUFFER;
    FileRequest r{IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST};
    // Bits 14 and 15 of a control code hold its required access. A code built with
    // FILE_READ_ACCESS | FILE_WRITE_ACCESS (3) needs both FILE_READ_DATA and FILE_WRITE_DATA, and
    // FILE_ANY_ACCESS (0) needs neither.
    ULONG access = (FsControlCode >> 14) & 3;
    if (access & FILE_READ_ACCESS) r.Access |= FILE_READ_DATA;
    if (access & FILE_WRITE_ACCESS) r.Access |= FILE_WRITE_DATA;
    // Buffered controls go through one system buffer large enough for both directions.
    std::vector<uint8_t> system;
    NTSTATUS status =
        SendForHandle(FileHandle, r, IoStatusBlock, [&](PIRP irp, PIO_STACK_LOCATION stack, PFILE_OBJECT) {
            stack->Parameters.FileSystemControl.FsControlCode = FsControlCode;
            stack->Parameters.FileSystemControl.InputBufferLength = InputBufferLength;
            stack->Parameters.FileSystemControl.OutputBufferLength = OutputBufferLength;
            if (METHOD_FROM_CTL_CODE(FsControlCode) == METHOD_BUFFERED) {
                // The buffer is sized for the larger direction. With 16 input bytes and 64 output
                // bytes it holds 64 bytes: the first 16 are the input and the rest are zero.
                system.assign(std::max(InputBufferLength, OutputBufferLength), 0);
                if (InputBufferLength) std::memcpy(system.data(), InputBuffer, InputBufferLength);
                // When both lengths are zero the vector is empty and no system buffer is passed.
                irp->AssociatedIrp.SystemBuffer = system.empty() ? nullptr : system.data();
            } else {
                // Other methods get no copy: the input pointer is given both as Type3InputBuffer
                // and as SystemBuffer.
                stack->Parameters.FileSystemControl.Type3InputBuffer = InputBuffer;
                irp->AssociatedIrp.SystemBuffer = InputBuffer;
            }
            // The output pointer is set for every method. For buffered controls it is only the
            // copy target below.
            irp->UserBuffer = OutputBuffer;
            return STATUS_SUCCESS;
        });
    // Runs for success and for warnings alike. It copies the smaller of the reported count and the
    // output length: Information 100 with a 64-byte output copies 64 bytes.
    if (!NT_ERROR(status) && METHOD_FROM_CTL_CODE(FsControlCode) == METHOD_BUFFERED && OutputBufferLength) {
        std::memcpy(OutputBuffer, system.data(), std::min<ULONG_PTR>(IoStatusBlock->Information, OutputBufferLength));
    }
    return status;
}

// Each Zw entry passes its arguments unchanged to the Nt service of the same name, called inside
// AsKernelCaller. Params and Args must list the same names in the same order.
#define ZW_FORWARD(Name, Params, Args)                                                                                 \
    extern "C" NTSTATUS Zw##Name Params {                                                                              \
        return AsKernelCaller([&] { return Nt##Name Args; });                                                          \
    }
ZW_FORWARD(ReadFile,
           (HANDLE h, HANDLE e, PIO_APC_ROUTINE a, PVOID c, PIO_STATUS_BLOCK s, PVOID b, ULONG l, PLARGE_INTEGER o,
            PULONG k),
           (h, e, a, c, s, b, l, o, k))
ZW_FORWARD(WriteFile,
           (HANDLE h, HANDLE e, PIO_APC_ROUTINE a, PVOID c, PIO_STATUS_BLOCK s, PVOID b, ULONG l, PLARGE_INTEGER o,
            PULONG k),
           (h, e, a, c, s, b, l, o, k))
ZW_FORWARD(QueryInformationFile, (HANDLE h, PIO_STATUS_BLOCK s, PVOID b, ULONG l, FILE_INFORMATION_CLASS c),
           (h, s, b, l, c))
ZW_FORWARD(SetInformationFile, (HANDLE h, PIO_STATUS_BLOCK s, PVOID b, ULONG l, FILE_INFORMATION_CLASS c),
           (h, s, b, l, c))
ZW_FORWARD(QueryVolumeInformationFile, (HANDLE h, PIO_STATUS_BLOCK s, PVOID b, ULONG l, FS_INFORMATION_CLASS c),
           (h, s, b, l, c))
ZW_FORWARD(QueryDirectoryFile,
           (HANDLE h, HANDLE e, PIO_APC_ROUTINE a, PVOID c, PIO_STATUS_BLOCK s, PVOID b, ULONG l,
            FILE_INFORMATION_CLASS k, BOOLEAN one, PUNICODE_STRING n, BOOLEAN r),
           (h, e, a, c, s, b, l, k, one, n, r))
ZW_FORWARD(FlushBuffersFile, (HANDLE h, PIO_STATUS_BLOCK s), (h, s))
ZW_FORWARD(FsControlFile,
           (HANDLE h, HANDLE e, PIO_APC_ROUTINE a, PVOID c, PIO_STATUS_BLOCK s, ULONG code, PVOID i, ULONG il, PVOID o,
            ULONG ol),
           (h, e, a, c, s, code, i, il, o, ol))
#undef ZW_FORWARD

extern "C" NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    // Written out by hand but following the same pattern as the forwarders above.
    return AsKernelCaller([&] {
        return NtOpenFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, OpenOptions);
    });
}

extern "C" NTSTATUS
IoCreateFileSpecifyDeviceObjectHint(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                                    ULONG ShareAccess, ULONG Disposition, ULONG CreateOptions, PVOID, ULONG,
                                    CREATE_FILE_TYPE CreateFileType, PVOID, ULONG Options, PVOID DeviceObject) {
    // Called above PASSIVE_LEVEL, it calls sim::Stop with IRQL_NOT_LESS_OR_EQUAL and the current
    // IRQL.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "IoCreateFile above PASSIVE_LEVEL");
    if (!FileHandle || !ObjectAttributes || !ObjectAttributes->ObjectName || !IoStatusBlock)
        return STATUS_INVALID_PARAMETER;
    // Only ordinary files are created, so a named-pipe or mailslot create type is refused.
    if (CreateFileType != CreateFileTypeNone) return STATUS_NOT_IMPLEMENTED;
    // Names relative to a root directory are not resolved, and such opens are refused.
    if (ObjectAttributes->RootDirectory) return STATUS_NOT_IMPLEMENTED;
    // The disposition must be in range and the share mask may hold only valid share bits.
    if (Disposition > FILE_MAXIMUM_DISPOSITION || (ShareAccess & ~FILE_SHARE_VALID_FLAGS))
        return STATUS_INVALID_PARAMETER;
    // IoCreateFile is called from kernel mode; the previous mode decides the handle and the checks.
    KPROCESSOR_MODE mode = (Options & IO_NO_PARAMETER_CHECKING) ? KernelMode : ExGetPreviousMode();
    bool force = (Options & IO_FORCE_ACCESS_CHECK) || (ObjectAttributes->Attributes & OBJ_FORCE_ACCESS_CHECK);
    // extras carries the allocation size, attributes and device hint into OpenFileObject and
    // brings back the Information value. The EA buffer and internal parameters are ignored.
    CreateExtras extras;
    if (AllocationSize) extras.AllocationSize = *AllocationSize;
    extras.FileAttributes = FileAttributes;
    extras.DeviceHint = static_cast<PDEVICE_OBJECT>(DeviceObject);
    PFILE_OBJECT file;
    NTSTATUS status = OpenFileObject(ToU16(ObjectAttributes->ObjectName), DesiredAccess, ShareAccess, Disposition,
                                     CreateOptions, mode, &file, force, &extras);
    // On failure only the block's Status is set, and FileHandle is left unchanged.
    if (!NT_SUCCESS(status)) {
        IoStatusBlock->Status = status;
        return status;
    }
    HANDLE handle;
    status = CreateHandle(file, DesiredAccess, ObjectAttributes->Attributes, mode, &handle);
    // The reference from OpenFileObject is dropped whether or not the handle was created. A failed
    // CreateHandle leaves the status block unwritten.
    Dereference(file);
    if (!NT_SUCCESS(status)) return status;
    *FileHandle = handle;
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = extras.Information;
    return STATUS_SUCCESS;
}

// The same create with no device hint.
extern "C" NTSTATUS IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                 PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                                 ULONG ShareAccess, ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer,
                                 ULONG EaLength, CREATE_FILE_TYPE CreateFileType, PVOID InternalParameters,
                                 ULONG Options) {
    return IoCreateFileSpecifyDeviceObjectHint(
        FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes, ShareAccess,
        Disposition, CreateOptions, EaBuffer, EaLength, CreateFileType, InternalParameters, Options, nullptr);
}

// Volumes and DOS names.
extern "C" NTSTATUS IoGetDiskDeviceObject(PDEVICE_OBJECT FileSystemDeviceObject, PDEVICE_OBJECT* DiskDeviceObject) {
    if (!FileSystemDeviceObject || !DiskDeviceObject) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT fs = FileSystemDeviceObject;
    while (fs->DeviceObjectExtension->AttachedTo) fs = fs->DeviceObjectExtension->AttachedTo;
    PVPB vpb = fs->Vpb; // a file system's volume device points at the VPB it is mounted in
    // The volume counts as dismounted unless the VPB is mounted, names this exact device and has a
    // real device.
    if (!vpb || !(vpb->Flags & VPB_MOUNTED) || vpb->DeviceObject != fs || !vpb->RealDevice)
        return STATUS_VOLUME_DISMOUNTED;
    // The returned device carries a reference that the caller must release.
    Reference(vpb->RealDevice);
    *DiskDeviceObject = vpb->RealDevice;
    return STATUS_SUCCESS;
}

namespace {

// The global drive letter whose link names the device ('\0' when none).
WCHAR LetterOfDevice(PDEVICE_OBJECT device) {
    // The device's full name is upcased so that it compares without regard to case. A device with
    // no name has no letter.
    std::u16string name = Upcase(FullName(device));
    if (name.empty()) return 0;
    LookupResult found;
    if (!NT_SUCCESS(LookupPath(u"\\GLOBAL??", false, found))) return 0;
    WCHAR letter = 0;
    {
        auto* dir = static_cast<DirectoryBody*>(found.Object);
        // The directory lock is held only while its entries are walked.
        std::lock_guard<std::mutex> guard(dir->Lock);
        for (auto& [key, object] : dir->Entries) {
            // Only keys of the form letter-colon with an uppercase A to Z pass: "C:" is checked,
            // while "c:" and "COM1" are skipped.
            if (key.size() != 2 || key[1] != u':' || key[0] < u'A' || key[0] > u'Z') continue;
            if (HeaderOf(object)->Type != *ObSymbolicLinkObjectType) continue;
            // The first matching link in the directory's own entry order wins, and the loop stops
            // there.
            if (Upcase(static_cast<SymbolicLinkBody*>(object)->Target) == name) {
                letter = key[0];
                break;
            }
        }
    }
    // The directory reference is dropped after the lock guard has gone out of scope.
    Dereference(found.Object);
    return letter;
}

} // namespace

extern "C" NTSTATUS IoVolumeDeviceToDosName(PVOID VolumeDeviceObject, PUNICODE_STRING DosName) {
    if (!VolumeDeviceObject || !DosName) return STATUS_INVALID_PARAMETER;
    WCHAR letter = LetterOfDevice(static_cast<PDEVICE_OBJECT>(VolumeDeviceObject));
    if (!letter) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The caller owns this three-character paged-pool buffer and must free it.
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, 3 * sizeof(WCHAR), 0x6E736F44 /* "Dosn" */));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    buffer[0] = letter;
    buffer[1] = u':';
    buffer[2] = 0;
    DosName->Buffer = buffer;
    // Length counts the two characters "X:" (4 bytes). MaximumLength also counts the terminator (6
    // bytes).
    DosName->Length = 4;
    DosName->MaximumLength = 6;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoQueryFileDosDeviceName(PFILE_OBJECT FileObject, POBJECT_NAME_INFORMATION* ObjectNameInformation) {
    if (!FileObject || !ObjectNameInformation) return STATUS_INVALID_PARAMETER;
    // A file object without a device object, or whose device has no drive letter, yields
    // STATUS_OBJECT_NAME_NOT_FOUND.
    WCHAR letter = FileObject->DeviceObject ? LetterOfDevice(FileObject->DeviceObject) : 0;
    if (!letter) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The file system's name of the file (its names on disk), else the name it was opened by.
    std::u16string path = {letter, u':'};
    // The buffer is aligned to 8 so it can be read as FILE_NAME_INFORMATION.
    alignas(8) char nameBuffer[4096];
    IO_STATUS_BLOCK iosb{};
    FileRequest r{IRP_MJ_QUERY_INFORMATION};
    // The request is sent straight to the file object in kernel mode. No handle is referenced and
    // the file object's lock is not taken, so the caller's reference must keep the file alive.
    NTSTATUS status =
        SendForFile(FileObject, r, KernelMode, &iosb, [&](PIRP irp, PIO_STACK_LOCATION stack, PFILE_OBJECT) {
            stack->Parameters.QueryFile.Length = sizeof(nameBuffer);
            stack->Parameters.QueryFile.FileInformationClass = FileNameInformation;
            irp->AssociatedIrp.SystemBuffer = nameBuffer;
            return STATUS_SUCCESS;
        });
    auto* name = reinterpret_cast<PFILE_NAME_INFORMATION>(nameBuffer);
    // Any status other than success falls back to the name the file was opened by, warnings
    // included. Letter C with "\dir\a.txt" gives "C:\dir\a.txt".
    if (NT_SUCCESS(status))
        path.append(name->FileName, name->FileNameLength / sizeof(WCHAR));
    else
        path += ToU16(&FileObject->FileName);
    ULONG bytes = (ULONG)(path.size() * sizeof(WCHAR));
    auto* info = static_cast<POBJECT_NAME_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, sizeof(OBJECT_NAME_INFORMATION) + bytes + sizeof(WCHAR), 0x6E736F44));
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    // The string starts right after the header, inside the same allocation.
    auto* buffer = reinterpret_cast<PWCHAR>(info + 1);
    std::memcpy(buffer, path.data(), bytes);
    buffer[path.size()] = 0;
    info->Name.Buffer = buffer;
    info->Name.Length = (USHORT)bytes;
    // MaximumLength includes the terminator, while Length does not.
    info->Name.MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    *ObjectNameInformation = info;
    return STATUS_SUCCESS;
}
