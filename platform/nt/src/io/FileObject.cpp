// File objects: the open of a path (mounting a disk's file system on the way), the cleanup and close
// requests of a file object's last handle and last reference.
#include "FileObjectLock.h"
#include "Io.h"
#include "Security.h"
#include "VolumeMount.h"

#include <sim/Verifier.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace ntos {
namespace {

// A file object and the device its open reached, the top of the stack then: referenced while the file
// object lives, so that neither a request computed from the stack nor the device's own routines meet a
// device freed by a removal that detached and deleted it meanwhile.
struct FileBody {
    FILE_OBJECT Object;
    PDEVICE_OBJECT Reached;
};

FileBody* BodyOf(PFILE_OBJECT file) { return CONTAINING_RECORD(file, FileBody, Object); }

NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major) {
    PDEVICE_OBJECT device = ReferenceRelatedDevice(file);
    // Cleanup and close must reach the file system (it frees its state then): a failed allocation is tried
    // again, as the I/O manager's must-succeed allocation would.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = nullptr;
    for (int attempt = 0; !irp && attempt < 9; attempt++)
        irp = IoBuildSynchronousFsdRequest(major, device, nullptr, 0, nullptr, &event, &iosb);
    if (!irp) sim::Stop(0x41 /* MUST_SUCCEED_POOL_EMPTY */, major, "no memory for a cleanup or close request");
    PrivateOf(irp)->ReleasesFile = false; // the file going away: its last handle or its last reference
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Flags = major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->FileObject = file;
    NTSTATUS status = CallAndWait(device, irp, &event, &iosb);
    Dereference(device);
    return status;
}

} // namespace

void CloseFile(PVOID body, PEPROCESS, uint64_t handlesLeft) {
    if (handlesLeft != 0) return;
    auto* file = static_cast<PFILE_OBJECT>(body);
    // The cleanup of a synchronous file waits for the call that runs on it (another thread may have
    // referenced the file before the handle closed), so its file system never frees state under that call.
    FileObjectLock lock(file);
    SendFileRequest(file, IRP_MJ_CLEANUP);
    __atomic_or_fetch(&file->Flags, FO_CLEANUP_COMPLETE, __ATOMIC_RELAXED);
}

void DeleteFile(PVOID body) {
    auto* file = static_cast<PFILE_OBJECT>(body);
    if (file->Flags & FO_FILE_OPEN) SendFileRequest(file, IRP_MJ_CLOSE);
    if (file->FileName.Buffer) ExFreePoolWithTag(file->FileName.Buffer, 0);
    if (file->DeviceObject) {
        InterlockedDecrement(&file->DeviceObject->ReferenceCount);
        Dereference(file->DeviceObject);
    }
    if (BodyOf(file)->Reached) Dereference(BodyOf(file)->Reached);
}

namespace {

NTSTATUS OpenOnce(const std::u16string& path, ACCESS_MASK access, ULONG shareAccess, ULONG disposition, ULONG options,
                  KPROCESSOR_MODE mode, PFILE_OBJECT* result, bool forceAccessCheck, CreateExtras* extras) {
    *result = nullptr;
    LookupResult found;
    NTSTATUS status = LookupPath(path, false, found);
    if (!NT_SUCCESS(status)) return status;
    if (HeaderOf(found.Object)->Type != DeviceType()) {
        Dereference(found.Object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* device = static_cast<PDEVICE_OBJECT>(found.Object);
    if (IsDeletePending(device)) {
        Dereference(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    if (device->Flags & DO_DEVICE_INITIALIZING) {
        Dereference(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount > 0) {
        Dereference(device);
        return STATUS_ACCESS_DENIED;
    }
    // The device's descriptor guards opens of the device itself, and of names below it when it asks so.
    if ((mode == UserMode || forceAccessCheck) &&
        (found.Remaining.empty() || (device->Characteristics & FILE_DEVICE_SECURE_OPEN))) {
        ACCESS_MASK granted;
        status = CheckObjectAccess(device, access, DeviceType()->Mapping, &granted);
        if (!NT_SUCCESS(status)) {
            Dereference(device);
            return status;
        }
    }
    FileBody* body = static_cast<FileBody*>(CreateObject(FileType(), sizeof(FileBody)));
    PFILE_OBJECT file = &body->Object;
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device; // keeps the lookup's reference
    InterlockedIncrement(&device->ReferenceCount);
    file->ReadAccess = (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
    file->WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
    if (found.Remaining.empty()) file->Flags |= FO_DIRECT_DEVICE_OPEN;
    if (options & FILE_SYNCHRONOUS_IO_NONALERT) file->Flags |= FO_SYNCHRONOUS_IO;
    if (options & FILE_NO_INTERMEDIATE_BUFFERING) file->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
    if (!found.Remaining.empty()) {
        size_t bytes = found.Remaining.size() * sizeof(WCHAR);
        file->FileName.Buffer =
            static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, 0x6D4E6F49 /* "IoNm" */));
        if (!file->FileName.Buffer) {
            Dereference(file);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(file->FileName.Buffer, found.Remaining.data(), bytes);
        file->FileName.Length = file->FileName.MaximumLength = (USHORT)bytes;
    }
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);

    body->Reached = IoGetAttachedDeviceReference(device);
    PDEVICE_OBJECT target = body->Reached;
    // A disk with a VPB gets a file system mounted on the first open that asks more than a direct device
    // open may; names below a mounted volume, and opens of the volume itself when a registered file system
    // holds it, go to that file system's volume device (referenced while the create runs).
    bool directOpen = found.Remaining.empty() && !(access & ~kDirectOpenAccess);
    bool mountable = !directOpen && IsMountableDevice(device);
    PDEVICE_OBJECT volume = nullptr;
    bool viaVolume = false;
    // The volume comes counted as an open on its way until the create is answered, taken in one hold of the
    // VPB lock with the look at the VPB (or with the mount): a file system that leaves a volume when nothing
    // holds it (RAW at its last close) sees the open and stays, and a dismount before the look leaves the
    // disk to be mounted afresh (a deleted disk refuses that).
    if (mountable) {
        status = MountVolume(device, &volume);
        if (!NT_SUCCESS(status)) {
            Dereference(file);
            return status;
        }
    } else {
        volume = TakeMountedVolume(device);
    }
    // Only the referenced volume device is looked at from here: a dismount may give the disk a fresh VPB
    // meanwhile, and the old one goes with the volume's last file object. The file takes the volume's VPB once
    // its create succeeded, which keeps that VPB while the file is open.
    auto releaseVolume = [&] {
        if (!volume) return;
        InterlockedDecrement(&volume->ReferenceCount);
        Dereference(volume);
        volume = nullptr;
    };
    if (volume && (!found.Remaining.empty() || (!directOpen && IsRegisteredFileSystemVolume(volume)))) {
        viaVolume = true;
        file->Flags &= ~FO_DIRECT_DEVICE_OPEN;
        Dereference(body->Reached);
        body->Reached = target = IoGetAttachedDeviceReference(volume);
    } else {
        releaseVolume();
    }
    auto fail = [&](NTSTATUS failure) {
        releaseVolume();
        Dereference(file);
        return failure;
    };
    if (extras && extras->DeviceHint) {
        // The hint must be a device of the target's stack; the create then starts there.
        PDEVICE_OBJECT d = target;
        while (d && d != extras->DeviceHint) d = d->DeviceObjectExtension->AttachedTo;
        if (!d) return fail(STATUS_INVALID_DEVICE_OBJECT_PARAMETER);
        target = d;
    }
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_CREATE, target, nullptr, 0, nullptr, &event, &iosb);
    if (!irp) return fail(STATUS_INSUFFICIENT_RESOURCES);
    PrivateOf(irp)->ReleasesFile = false; // the open keeps the file it makes, or drops it on failure
    // The opener's tokens, as the driver sees them in the create's access state.
    ACCESS_STATE accessState{};
    accessState.OriginalDesiredAccess = access;
    accessState.SubjectSecurityContext.ClientToken = PsReferenceImpersonationToken(
        PsGetCurrentThread(), nullptr, nullptr, &accessState.SubjectSecurityContext.ImpersonationLevel);
    accessState.SubjectSecurityContext.PrimaryToken = PsReferencePrimaryToken(PsGetCurrentProcess());
    IO_SECURITY_CONTEXT security{nullptr, &accessState, access, options};
    irp->RequestorMode = mode;
    irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Flags = forceAccessCheck ? SL_FORCE_ACCESS_CHECK : 0;
    next->FileObject = file;
    next->Parameters.Create.SecurityContext = &security;
    next->Parameters.Create.Options = (disposition << 24) | (options & 0x00FFFFFF);
    next->Parameters.Create.ShareAccess = (USHORT)shareAccess;
    if (extras) {
        irp->Overlay.AllocationSize = extras->AllocationSize;
        next->Parameters.Create.FileAttributes = (USHORT)extras->FileAttributes;
    }
    status = CallAndWait(target, irp, &event, &iosb);
    if (accessState.SubjectSecurityContext.ClientToken)
        PsDereferenceImpersonationToken(accessState.SubjectSecurityContext.ClientToken);
    if (accessState.SubjectSecurityContext.PrimaryToken)
        PsDereferencePrimaryToken(accessState.SubjectSecurityContext.PrimaryToken);
    if (extras) extras->Information = iosb.Information;
    if (!NT_SUCCESS(status)) return fail(status); // never opened: no cleanup or close request
    if (viaVolume && !file->Vpb) file->Vpb = volume->Vpb;
    releaseVolume();
    file->Flags |= FO_FILE_OPEN;
    *result = file;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS OpenFileObject(const std::u16string& path, ACCESS_MASK access, ULONG shareAccess, ULONG disposition,
                        ULONG options, KPROCESSOR_MODE mode, PFILE_OBJECT* result, bool forceAccessCheck,
                        CreateExtras* extras) {
    // The volume the open found mounted may be dismounted before the create reaches it (RAW leaves a disk at
    // the last close of another handle): the open then starts over and finds the disk's next mount. A volume
    // that stays dismounted answers so on every try.
    constexpr int kOpenAttempts = 8;
    NTSTATUS status = STATUS_VOLUME_DISMOUNTED;
    for (int attempt = 0; attempt < kOpenAttempts && status == STATUS_VOLUME_DISMOUNTED; attempt++)
        status = OpenOnce(path, access, shareAccess, disposition, options, mode, result, forceAccessCheck, extras);
    return status;
}

} // namespace ntos

using namespace ntos;

extern "C" NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                             PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
    PFILE_OBJECT file;
    NTSTATUS status = OpenFileObject(ToU16(ObjectName), DesiredAccess, 0, FILE_OPEN, 0, KernelMode, &file);
    if (!NT_SUCCESS(status)) return status;
    // Windows opens a handle here and closes it at once: the driver sees the cleanup request now.
    CloseFile(file, nullptr, 0);
    *FileObject = file;
    *DeviceObject = IoGetRelatedDeviceObject(file);
    return STATUS_SUCCESS;
}
