// The disk file systems' file-system controls (a volume's lock, unlock and dismount; a folder's compression),
// the reads, writes and device controls passed to the disk, and flushes.
#include "DiskVolume.h"

namespace ntos {
namespace diskfs {
namespace {

// Writes out and lets go of what the volume's folders hold in memory.
NTSTATUS FlushFolders(MountedVolume* v) {
    if (!v->Folders) return STATUS_SUCCESS;
    std::lock_guard<std::mutex> guard(v->FolderLock);
    return v->Folders->Flush();
}

// File-system controls of a folder open: compression, which only NTFS has.
NTSTATUS FolderControl(MountedVolume* v, VolumeOpen* open, PIRP irp, PIO_STACK_LOCATION stack) {
    ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    bool compresses = v->Facts.Kind == FileSystemKind::Ntfs;
    auto* buffer = static_cast<USHORT*>(irp->AssociatedIrp.SystemBuffer);
    switch (code) {
    case FSCTL_SET_COMPRESSION: {
        if (!compresses) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (stack->Parameters.FileSystemControl.InputBufferLength < sizeof(USHORT) || !buffer)
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        USHORT format = *buffer;
        if (format != COMPRESSION_FORMAT_NONE && format != COMPRESSION_FORMAT_DEFAULT &&
            format != COMPRESSION_FORMAT_LZNT1)
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        DiskPass pass(v);
        if (!pass.Entered()) return CompleteIrp(irp, STATUS_VOLUME_DISMOUNTED);
        std::lock_guard<std::mutex> guard(v->FolderLock);
        if (v->FoldersLocked) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
        return CompleteIrp(irp, v->Folders->SetCompression(open->Path, format != COMPRESSION_FORMAT_NONE));
    }
    case FSCTL_GET_COMPRESSION: {
        if (!compresses) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (stack->Parameters.FileSystemControl.OutputBufferLength < sizeof(USHORT) || !buffer)
            return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
        FolderFacts facts;
        NTSTATUS status = FindOpened(v, open, &facts);
        if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
        *buffer = facts.Attributes & FILE_ATTRIBUTE_COMPRESSED ? COMPRESSION_FORMAT_LZNT1 : COMPRESSION_FORMAT_NONE;
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(USHORT));
    }
    case FSCTL_IS_VOLUME_MOUNTED: return CompleteIrp(irp, v->Dismounted ? STATUS_VOLUME_DISMOUNTED : STATUS_SUCCESS);
    default: return CompleteIrp(irp, STATUS_INVALID_PARAMETER); // volume controls need a volume open
    }
}

} // namespace

// Reads, writes and device controls of a volume open go to the disk below, under a pass held until the
// disk's dispatch returns (a request the disk queues is then the disk's own to finish).
NTSTATUS PassDown(MountedVolume* v, PIRP irp) {
    DiskPass pass(v);
    if (!pass.Entered()) return CompleteIrp(irp, STATUS_VOLUME_DISMOUNTED);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE) v->WrittenBelow = true;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(v->Target, irp);
}

NTSTATUS FileSystemControl(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    if (stack->MinorFunction != IRP_MN_USER_FS_REQUEST) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    PFILE_OBJECT file = stack->FileObject;
    auto* open = static_cast<VolumeOpen*>(file->FsContext2);
    if (open && open->Folder) return FolderControl(v, open, irp, stack);
    std::unique_lock<std::mutex> guard(v->Lock);
    ULONG code = stack->Parameters.FileSystemControl.FsControlCode;
    if (v->Dismounted && code != FSCTL_UNLOCK_VOLUME) return CompleteIrp(irp, STATUS_VOLUME_DISMOUNTED);
    NTSTATUS status;
    switch (code) {
    case FSCTL_LOCK_VOLUME:
        // A handle whose cleanup has run (its request was on its way as it closed) takes no lock that
        // nothing would give back: STATUS_FILE_CLOSED, as Windows' file systems answer such a request.
        if (open && open->CleanedUp) return CompleteIrp(irp, STATUS_FILE_CLOSED);
        // Windows answers STATUS_ACCESS_DENIED while any other open of the volume exists.
        if (v->LockedBy || v->Opens > 1) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
        v->LockedBy = file;
        v->FoldersLocked = true;
        status = FlushFolders(v);
        if (!NT_SUCCESS(status)) {
            v->LockedBy = nullptr;
            v->FoldersLocked = false;
            return CompleteIrp(irp, status);
        }
        {
            KIRQL irql;
            IoAcquireVpbSpinLock(&irql);
            v->Vpb->Flags |= VPB_LOCKED;
            IoReleaseVpbSpinLock(irql);
        }
        return CompleteIrp(irp, STATUS_SUCCESS);
    case FSCTL_UNLOCK_VOLUME:
        if (v->LockedBy != file) return CompleteIrp(irp, STATUS_NOT_LOCKED);
        v->LockedBy = nullptr;
        v->FoldersLocked = false;
        if (!v->Dismounted) {
            KIRQL irql;
            IoAcquireVpbSpinLock(&irql);
            v->Vpb->Flags &= ~VPB_LOCKED;
            IoReleaseVpbSpinLock(irql);
        }
        return CompleteIrp(irp, STATUS_SUCCESS);
    case FSCTL_DISMOUNT_VOLUME: {
        {
            PassBarrier barrier(v, guard);
            if (!v->Dismounted) FlushFolders(v); // a dismount goes ahead when what is held cannot be written
            status = v->Dismounted ? STATUS_VOLUME_DISMOUNTED : Dismount(v, true);
        }
        guard.unlock();
        return CompleteIrp(irp, status);
    }
    case FSCTL_IS_VOLUME_MOUNTED: return CompleteIrp(irp, STATUS_SUCCESS);
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS Flush(MountedVolume* v, PIRP irp) {
    DiskPass pass(v);
    if (!pass.Entered()) return CompleteIrp(irp, STATUS_VOLUME_DISMOUNTED);
    return CompleteIrp(irp, FlushFolders(v));
}

} // namespace diskfs
} // namespace ntos
