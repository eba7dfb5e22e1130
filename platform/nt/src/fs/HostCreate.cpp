// Creates, cleanups and closes of host files: dispositions, share modes, delete-on-close and delete
// dispositions after the Windows rules.
#include "HostVolume.h"

#include <ntimage.h>
#include <nt/zerodata.h>

#include <sim/HostDrives.h>
#include <sim/Process.h>
#include <sim/Verifier.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace ntos {
namespace hostfs {

// Opens or creates host files and directories for NT create requests, and tears them down on
// cleanup and close. Create decodes the disposition and options, resolves the name and checks
// access. Then, under the volume lock, it applies the Windows rules against the existing file and
// its per-path HostNode, opens the host descriptor, and attaches the shared node and a per-open
// HostHandle to the file object. Cleanup drops the share record and handle count, and deletes the
// host file when the last handle of a delete-pending node goes. Close releases the descriptor and
// handle, and releases the node with its last reference. DirectoryEmpty reports whether a folder
// has entries besides "." and "..", and treats a folder it cannot open as empty.
bool DirectoryEmpty(const std::string& hostPath) {
    DIR* dir = opendir(hostPath.c_str());
    if (!dir) return true;
    bool empty = true;
    while (dirent* d = readdir(dir)) {
        if (std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, "..")) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

// Create.
NTSTATUS Create(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    // Opens relative to another file object are not supported.
    if (file->RelatedFileObject) return CompleteIrp(irp, STATUS_NOT_IMPLEMENTED);
    // The top byte of Options is the disposition and the low 24 bits are create options:
    // 0x01000040 gives disposition 1 with options 0x40.
    ULONG disposition = stack->Parameters.Create.Options >> 24;
    ULONG options = stack->Parameters.Create.Options & 0x00FFFFFF;
    ULONG share = stack->Parameters.Create.ShareAccess;
    ACCESS_MASK access = MapFileAccess(stack->Parameters.Create.SecurityContext->DesiredAccess);
    bool wantDirectory = options & FILE_DIRECTORY_FILE, wantFile = options & FILE_NON_DIRECTORY_FILE;
    if (wantDirectory && wantFile) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    // Delete-on-close is only accepted when DELETE access was requested.
    if ((options & FILE_DELETE_ON_CLOSE) && !(access & DELETE)) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    // A directory can only be created or opened; supersede and overwrite dispositions are invalid
    // for it.
    if (wantDirectory && disposition != FILE_CREATE && disposition != FILE_OPEN && disposition != FILE_OPEN_IF) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }

    // Length is in bytes, so it is halved to a WCHAR count; a null buffer yields an empty path.
    std::u16string path(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / sizeof(WCHAR));
    Resolved r;
    NTSTATUS status = Resolve(v, path, &r);
    if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
    // Kernel-mode requests skip the access check unless SL_FORCE_ACCESS_CHECK is set.
    if (irp->RequestorMode == UserMode || (stack->Flags & SL_FORCE_ACCESS_CHECK)) {
        status = CheckCreateAccess(v, r, access, disposition, wantDirectory);
        if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
    }

    ULONG_PTR information = FILE_OPENED;
    FileFacts facts;
    // A resolved entry whose facts cannot be read is treated as absent and takes the create path.
    bool exists = r.Exists && Facts(v, r.HostPath, &facts);
    std::lock_guard<std::recursive_mutex> guard(
        v->Lock); // one create at a time per volume: existence and share checks hold
    HostNode* node = nullptr;
    auto it = v->Nodes.find(r.HostPath);
    if (it != v->Nodes.end()) node = it->second;
    if (exists) {
        if (disposition == FILE_CREATE) return CompleteIrp(irp, STATUS_OBJECT_NAME_COLLISION);
        if (wantDirectory && !facts.Directory) return CompleteIrp(irp, STATUS_NOT_A_DIRECTORY);
        if (wantFile && facts.Directory) return CompleteIrp(irp, STATUS_FILE_IS_A_DIRECTORY);
        if (facts.Directory &&
            (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF)) {
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        }
        // A delete-pending node refuses new opens until its last handle cleans up.
        if (node && node->DeletePending) return CompleteIrp(irp, STATUS_DELETE_PENDING);
        // Read-only files refuse write, append and delete-on-close; directories are exempt from
        // this rule.
        if ((facts.Attributes & FILE_ATTRIBUTE_READONLY) && !facts.Directory &&
            (access & (FILE_WRITE_DATA | FILE_APPEND_DATA) || (options & FILE_DELETE_ON_CLOSE))) {
            return CompleteIrp(irp, STATUS_ACCESS_DENIED);
        }
        if (node) {
            // Share access is checked only against an existing node's recorded opens; with no
            // node, no other open exists.
            status = IoCheckShareAccess(access, share, file, &node->Share, FALSE);
            if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
        }
        if (disposition == FILE_SUPERSEDE) information = FILE_SUPERSEDED;
        if (disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF) information = FILE_OVERWRITTEN;
    } else {
        // Creating needs a final name component to create.
        if (r.Leaf.empty()) return CompleteIrp(irp, STATUS_OBJECT_NAME_INVALID);
        // FILE_OPEN and FILE_OVERWRITE need an existing file; FILE_CREATE, FILE_OPEN_IF,
        // FILE_OVERWRITE_IF and FILE_SUPERSEDE go on to create.
        if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE)
            return CompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        information = FILE_CREATED;
    }

    int fd = -1;
    bool directory = exists ? facts.Directory : wantDirectory;
    if (!exists && directory) {
        if (mkdir(r.HostPath.c_str(), 0777) != 0) return CompleteIrp(irp, StatusFromErrno(errno));
    }
    if (!directory) {
        int flags = O_RDWR | O_CLOEXEC;
        // O_EXCL makes the open fail if the file appeared after the existence check, and errno
        // then gives the status.
        if (!exists) flags |= O_CREAT | O_EXCL;
        // Supersede and overwrite truncate the existing file rather than replace it.
        if (information == FILE_OVERWRITTEN || information == FILE_SUPERSEDED) flags |= O_TRUNC;
        fd = open(r.HostPath.c_str(), flags, 0666);
        // When the host denies read-write access to an existing file that is not being truncated,
        // a read-only descriptor is opened instead.
        if (fd < 0 && errno == EACCES && exists && !(flags & O_TRUNC))
            fd = open(r.HostPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return CompleteIrp(irp, StatusFromErrno(errno));
        // Directories keep Fd at -1; the control and query handlers test for it.
        if (!exists && irp->Overlay.AllocationSize.QuadPart > 0) {
            fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, irp->Overlay.AllocationSize.QuadPart); // a hint; failure is harmless
        }
    }
    if (!exists) RecordCreated(v, r.HostPath, directory);
    if (!exists && stack->Parameters.Create.FileAttributes) {
        // Requested attributes are stored without FILE_ATTRIBUTE_READONLY; the rest are kept.
        StoreAttributes(v, fd, r.HostPath, stack->Parameters.Create.FileAttributes & ~FILE_ATTRIBUTE_READONLY);
    }

    // One node per host path is shared by all its opens and is made on the first one.
    if (!node) {
        node = new HostNode;
        node->HostPath = r.HostPath;
        node->Directory = directory;
        v->Nodes[r.HostPath] = node;
    }
    // References lasts until Close and Handles until Cleanup, so a node can outlive its handles.
    node->References++;
    auto* handle = new HostHandle;
    handle->Node = node;
    handle->Fd = fd;
    handle->Access = access;
    handle->Share = share;
    node->Handles++;
    handle->Path = r.LongPath;
    handle->DeleteOnClose = options & FILE_DELETE_ON_CLOSE;
    // The TRUE call records this open's share access; a node made just now starts its record here.
    IoCheckShareAccess(access, share, file, &node->Share, TRUE); // checked above when the node was open
    handle->ShareRecorded = true;
    file->FsContext = node;
    file->FsContext2 = handle;
    file->Vpb = v->Volume->Vpb;
    file->SectionObjectPointer = nullptr;
    file->CurrentByteOffset.QuadPart = 0;
    if (options & FILE_DELETE_ON_CLOSE) file->Flags |= FO_DELETE_ON_CLOSE;
    return CompleteIrp(irp, STATUS_SUCCESS, information);
}

void DeleteNode(HostNode* node) {
    // Deletion results are ignored, so a non-empty directory's rmdir fails and the directory
    // stays.
    if (node->Directory)
        rmdir(node->HostPath.c_str());
    else
        unlink(node->HostPath.c_str());
}

NTSTATUS Cleanup(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    HostHandle* h = HandleOf(stack->FileObject);
    if (!h) return CompleteIrp(irp, STATUS_SUCCESS);
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    HostNode* n = h->Node;
    // ShareRecorded keeps a repeated cleanup from removing the share record or decrementing
    // Handles twice.
    if (h->ShareRecorded) {
        IoRemoveShareAccess(stack->FileObject, &n->Share);
        h->ShareRecorded = false;
        n->Handles--;
    }
    // Any handle opened with delete-on-close marks the node, and the mark refuses new opens from
    // then on.
    if (h->DeleteOnClose) n->DeletePending = true;
    // The host file goes with its last handle; its descriptor stays until the file object's close, since a
    // call that referenced the file before the handle closed may still use it (a file opened without
    // synchronous I/O takes no lock that cleanup waits for), and a number closed here could be another
    // open's by then.
    if (n->Handles == 0 && n->DeletePending && !n->HostPath.empty()) {
        DeleteNode(n);
        ForgetSecurity(v, n->HostPath);
        v->Nodes.erase(n->HostPath); // a new file of the name is a new node
        // An emptied path makes later cleanups of this node skip deletion.
        n->HostPath.clear();
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS Close(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    HostHandle* h = HandleOf(stack->FileObject);
    if (!h) return CompleteIrp(irp, STATUS_SUCCESS);
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    if (h->Fd >= 0) close(h->Fd);
    HostNode* n = h->Node;
    if (--n->References == 0) {
        auto it = v->Nodes.find(n->HostPath);
        // The map entry is erased only while it still points at this node, since after a delete
        // the name may belong to a new node.
        if (it != v->Nodes.end() && it->second == n) v->Nodes.erase(it);
        delete n;
    }
    delete h;
    // Clearing both contexts leaves the file object with no pointer to the freed handle or node.
    stack->FileObject->FsContext = stack->FileObject->FsContext2 = nullptr;
    return CompleteIrp(irp, STATUS_SUCCESS);
}

} // namespace hostfs
} // namespace ntos
