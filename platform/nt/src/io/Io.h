// I/O manager internals shared by its parts.
#pragma once

#include "Kernel.h"

namespace ntos {

constexpr UCHAR kFinisherUndecided = 0, kFinishedBySender = 1, kFinishedByCompletion = 2;

// A file object's flags, read atomically: the cleanup of its last handle sets FO_CLEANUP_COMPLETE while
// calls on a file opened without synchronous I/O may still run.
inline ULONG FileObjectFlags(PFILE_OBJECT file) { return __atomic_load_n(&file->Flags, __ATOMIC_RELAXED); }

// Bytes in front of every IRP the I/O manager allocates.
struct IrpPrivate {
    ULONG Magic;
    bool FreeAtCompletion; // built for a synchronous request: the I/O manager frees it when done
    bool BufferedControl;  // a METHOD_BUFFERED device control
    ULONG OutputLength;    // its output length, for the Information check at completion
    bool Completed;
    // A synchronous file-system request (IoBuildSynchronousFsdRequest): the reference on its
    // OriginalFileObject, which the sender passes to it, is dropped when it finishes.
    bool ReleasesFile = false;
    // A request with IRP_DEFER_IO_COMPLETION (atomic): its sender's dispatch call has returned, and who does
    // the I/O manager's part of its completion, as the completion decided.
    bool Returned = false;
    UCHAR Finisher = 0; // kFinisherUndecided, kFinishedBySender, kFinishedByCompletion
    // A block of the lookaside's size (IrpLookaside.h), which goes back to the lookaside when freed.
    bool Listed = false;
};
IrpPrivate* PrivateOf(PIRP irp);

// The MDL describing the caller's buffer of a read or write the I/O manager sends to a direct I/O device:
// built in the IRP's own block when it has room (the lookaside's blocks have room for a small one), else
// allocated from the pool; freed with the IRP at completion either way. Set as the IRP's MdlAddress.
PMDL AllocateTransferMdl(PIRP irp, PVOID buffer, ULONG length);

struct DriverBody {
    DRIVER_OBJECT Object;
    DRIVER_EXTENSION Extension;
    std::mutex Lock;
    std::vector<std::pair<PVOID, PVOID>> ObjectExtensions; // (client id, block)
    std::u16string ServiceName;
    std::u16string RegistryPath;
};

POBJECT_TYPE FileType();
POBJECT_TYPE DeviceType();
POBJECT_TYPE DriverType();

// The file type's close (the last handle: cleanup) and delete (the last reference: close) routines.
void CloseFile(PVOID body, PEPROCESS process, uint64_t handlesLeft);
void DeleteFile(PVOID body);
// IoGetRelatedDeviceObject's device, referenced in one hold of the stack lock.
PDEVICE_OBJECT ReferenceRelatedDevice(PFILE_OBJECT file);

// Creates a driver object named "\Driver\<service>".
PDRIVER_OBJECT CreateDriverObject(const std::u16string& serviceName);

// Opens a path for a caller of the given mode: looks it up, sends IRP_MJ_CREATE to the device, returns a
// referenced file object. A user-mode open, or a forced check (IO_FORCE_ACCESS_CHECK, OBJ_FORCE_ACCESS_CHECK),
// of a device with a security descriptor must pass the access check against the caller's token first.
// What an open by IoCreateFile[SpecifyDeviceObjectHint] adds: the initial allocation size and attributes of
// a new file, a device of the stack to send the create to (instead of the top), and the create's
// Information (FILE_OPENED, FILE_CREATED, ...) on return.
struct CreateExtras {
    LARGE_INTEGER AllocationSize{};
    ULONG FileAttributes = 0;
    PDEVICE_OBJECT DeviceHint = nullptr;
    ULONG_PTR Information = 0;
};
// A disk with a VPB is mounted on the first open that is more than a direct device open (VolumeMount.h);
// a name below a mounted volume, and an open of the volume itself when a registered file system holds it,
// go to the mounted file system's volume device.
NTSTATUS OpenFileObject(const std::u16string& path, ACCESS_MASK access, ULONG shareAccess, ULONG disposition,
                        ULONG options, KPROCESSOR_MODE mode, PFILE_OBJECT* file, bool forceAccessCheck = false,
                        CreateExtras* extras = nullptr);

// The file rights a create asks for, as a file system records them: generic rights mapped to the file
// type's specific ones, MAXIMUM_ALLOWED taken as every right.
// A device's deletion is marked while opens, attaches and mounts on other threads look at it: the flag is
// read and written atomically.
inline bool IsDeletePending(PDEVICE_OBJECT device) {
    return __atomic_load_n(&device->DeviceObjectExtension->DeletePending, __ATOMIC_ACQUIRE);
}
inline void MarkDeletePending(PDEVICE_OBJECT device) {
    __atomic_store_n(&device->DeviceObjectExtension->DeletePending, (BOOLEAN)TRUE, __ATOMIC_RELEASE);
}

inline ACCESS_MASK MapFileAccess(ACCESS_MASK access) {
    static constexpr GENERIC_MAPPING kFileMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                                  FILE_ALL_ACCESS};
    if (access & MAXIMUM_ALLOWED) access = (access & ~MAXIMUM_ALLOWED) | FILE_ALL_ACCESS;
    RtlMapGenericMask(&access, &kFileMapping);
    return access;
}

// Sends a synchronous request and waits for it when it pends.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb);

// Completes a request of one of the system's own drivers with its status and information; returns the status.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

} // namespace ntos
