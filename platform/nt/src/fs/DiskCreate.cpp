// The disk file systems' opens: of the volume itself, or of a folder on it (created when asked), with the
// share access Windows keeps, and their cleanups and closes; RAW has no names.
#include "DiskVolume.h"

#include <algorithm>

namespace ntos {
namespace diskfs {
namespace {

// The path of a folder open: the file object's whole name (the I/O manager makes no relative opens).
// Components must be names a file system can hold; a trailing backslash is taken (it names a folder).
NTSTATUS ParsePath(PFILE_OBJECT file, FolderPath* path, bool* trailing) {
    std::u16string_view name(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / 2);
    *trailing = false;
    if (file->RelatedFileObject) return STATUS_INVALID_PARAMETER;
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    name.remove_prefix(1);
    while (!name.empty()) {
        size_t end = std::min(name.find(u'\\'), name.size());
        std::u16string_view part = name.substr(0, end);
        name.remove_prefix(std::min(end + 1, name.size()));
        if (part.empty() || part.size() > 255 || part == u"." || part == u"..") return STATUS_OBJECT_NAME_INVALID;
        for (char16_t c : part) {
            if (c < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos)
                return STATUS_OBJECT_NAME_INVALID;
        }
        path->emplace_back(part);
    }
    size_t length = file->FileName.Length / 2;
    *trailing = length > 1 && file->FileName.Buffer[length - 1] == u'\\';
    return STATUS_SUCCESS;
}

std::u16string PathKey(const FolderPath& path) {
    std::u16string key;
    for (const std::u16string& part : path) {
        key += u'\\';
        for (char16_t c : part) key += RtlUpcaseUnicodeChar(c);
    }
    return key;
}

// Finds or creates the folder an open names, under the folder lock; the volume's Lock is not held, since
// the disk is read and written here.
NTSTATUS OpenFolder(MountedVolume* v, const FolderPath& path, bool trailing, PIO_STACK_LOCATION stack,
                    ULONG_PTR* information) {
    ULONG options = stack->Parameters.Create.Options & 0x00FFFFFF, disposition = stack->Parameters.Create.Options >> 24;
    bool wantFolder = options & FILE_DIRECTORY_FILE, wantFile = options & FILE_NON_DIRECTORY_FILE;
    if ((wantFolder && wantFile) || disposition > FILE_MAXIMUM_DISPOSITION) return STATUS_INVALID_PARAMETER;
    if (trailing && wantFile) return STATUS_OBJECT_NAME_INVALID;
    if (wantFolder && disposition != FILE_OPEN && disposition != FILE_CREATE && disposition != FILE_OPEN_IF)
        return STATUS_INVALID_PARAMETER;
    if (!v->Folders) return STATUS_INVALID_DEVICE_REQUEST;
    DiskPass pass(v);
    if (!pass.Entered()) return STATUS_VOLUME_DISMOUNTED;
    std::lock_guard<std::mutex> guard(v->FolderLock);
    if (v->FoldersLocked) return STATUS_ACCESS_DENIED;
    FolderFacts facts;
    NTSTATUS status = v->Folders->Find(path, &facts);
    if (NT_SUCCESS(status)) {
        if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
        if (facts.Directory && wantFile) return STATUS_FILE_IS_A_DIRECTORY;
        if (!facts.Directory && (wantFolder || trailing)) return STATUS_NOT_A_DIRECTORY;
        if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF)
            return facts.Directory ? STATUS_FILE_IS_A_DIRECTORY : STATUS_NOT_SUPPORTED; // files are not written
        *information = FILE_OPENED;
        return STATUS_SUCCESS;
    }
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
    if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) return status;
    if (!wantFolder) return STATUS_NOT_SUPPORTED; // only folders are made
    status = v->Folders->CreateFolder(path, &facts);
    if (NT_SUCCESS(status)) *information = FILE_CREATED;
    return status;
}

// RAW has no names. A refused open that an earlier last close left the volume to is then the one that
// leaves it.
NTSTATUS RefuseRawName(MountedVolume* v, PIRP irp) {
    bool leftIdle = false;
    {
        std::lock_guard<std::mutex> guard(v->Lock);
        leftIdle = !v->Opens && !v->Dismounted && !v->Deleting && LeaveIfIdle(v, 1);
        if (leftIdle) v->Deleting = true;
    }
    CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (leftIdle) DeleteVolume(v);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

NTSTATUS Create(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    VolumeOpen open{MapFileAccess(stack->Parameters.Create.SecurityContext->DesiredAccess),
                    stack->Parameters.Create.ShareAccess};
    ULONG_PTR information = FILE_OPENED;
    if (file->FileName.Length || file->RelatedFileObject) {
        if (v->Traits == kRaw) return RefuseRawName(v, irp);
        bool trailing;
        NTSTATUS status = ParsePath(file, &open.Path, &trailing);
        if (NT_SUCCESS(status)) status = OpenFolder(v, open.Path, trailing, stack, &information);
        if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
        open.Folder = true;
        open.Key = PathKey(open.Path);
    }
    std::lock_guard<std::mutex> guard(v->Lock);
    if (v->Dismounted) return CompleteIrp(irp, STATUS_VOLUME_DISMOUNTED);
    if (v->LockedBy) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
    SHARE_ACCESS* share = open.Folder ? &v->FolderShares[open.Key] : &v->Share;
    NTSTATUS status = IoCheckShareAccess(open.Access, open.Share, file, share, TRUE);
    if (!NT_SUCCESS(status)) {
        if (open.Folder && !share->OpenCount) v->FolderShares.erase(open.Key);
        return CompleteIrp(irp, status);
    }
    file->FsContext = v;
    file->FsContext2 = new VolumeOpen(std::move(open));
    if (!static_cast<VolumeOpen*>(file->FsContext2)->Folder) file->Flags |= FO_VOLUME_OPEN;
    v->Opens++;
    return CompleteIrp(irp, STATUS_SUCCESS, information);
}

NTSTATUS Cleanup(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    auto* open = static_cast<VolumeOpen*>(stack->FileObject->FsContext2);
    std::lock_guard<std::mutex> guard(v->Lock);
    if (open && !open->CleanedUp) {
        open->CleanedUp = true;
        if (open->Folder) {
            auto share = v->FolderShares.find(open->Key);
            if (share != v->FolderShares.end()) {
                IoRemoveShareAccess(stack->FileObject, &share->second);
                if (!share->second.OpenCount) v->FolderShares.erase(share);
            }
        } else {
            IoRemoveShareAccess(stack->FileObject, &v->Share);
        }
    }
    if (v->LockedBy == stack->FileObject) {
        v->LockedBy = nullptr; // a lock goes with the handle that took it
        v->FoldersLocked = false;
        KIRQL irql;
        IoAcquireVpbSpinLock(&irql);
        v->Vpb->Flags &= ~VPB_LOCKED;
        IoReleaseVpbSpinLock(irql);
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS Close(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    delete static_cast<VolumeOpen*>(file->FsContext2);
    file->FsContext = file->FsContext2 = nullptr;
    bool last;
    {
        std::lock_guard<std::mutex> guard(v->Lock);
        last = --v->Opens == 0;
        // RAW leaves a volume when its last open goes, so that the next open looks for a file system again.
        if (last && !v->Dismounted && v->Traits == kRaw) LeaveIfIdle(v, 0);
        last = last && v->Dismounted && !v->Deleting;
        if (last) v->Deleting = true;
    }
    CompleteIrp(irp, STATUS_SUCCESS);
    if (last) DeleteVolume(v);
    return STATUS_SUCCESS;
}

} // namespace diskfs
} // namespace ntos
