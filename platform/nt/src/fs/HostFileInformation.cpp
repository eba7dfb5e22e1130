// File facts of host files (times, sizes, attributes kept per host file) and the file information
// queries and changes of open files.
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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

namespace ntos {
namespace hostfs {

// Adds a fixed offset in seconds and scales to 100-nanosecond ticks, dropping any nanoseconds
// below 100. Example: tv_sec 0, tv_nsec 250 gives 116444736000000000 + 2.
int64_t WindowsTime(const struct timespec& t) {
    return ((int64_t)t.tv_sec + 11644473600LL) * 10000000LL + t.tv_nsec / 100;
}

// Reverses WindowsTime at 100 ns precision; the result can be before the host epoch.
struct timespec HostTime(int64_t windows) {
    int64_t ticks = windows - 116444736000000000LL;
    struct timespec t;
    t.tv_sec = ticks / 10000000LL;
    t.tv_nsec = (ticks % 10000000LL) * 100;
    // Division truncates toward zero, so times before the host epoch come out with negative
    // nanoseconds. Example: windows one tick below the offset gives ticks -1, so tv_sec 0 and
    // tv_nsec -100, which become tv_sec -1 and tv_nsec 999999900.
    if (t.tv_nsec < 0) {
        t.tv_sec--;
        t.tv_nsec += 1000000000L;
    }
    return t;
}

// Returns false only when statx fails. It follows symbolic links, so the times, size and index
// describe the link's target.
bool Facts(HostVolume* v, const std::string& hostPath, FileFacts* f) {
    struct statx sx;
    if (statx(AT_FDCWD, hostPath.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    auto ts = [](const struct statx_timestamp& t) { return timespec{(time_t)t.tv_sec, (long)t.tv_nsec}; };
    f->Directory = S_ISDIR(sx.stx_mode);
    f->Write = WindowsTime(ts(sx.stx_mtime));
    f->Access = WindowsTime(ts(sx.stx_atime));
    f->Change = WindowsTime(ts(sx.stx_ctime));
    // Where the host file system gives no birth time, creation time falls back to the last write
    // time.
    f->Creation = (sx.stx_mask & STATX_BTIME) ? WindowsTime(ts(sx.stx_btime)) : f->Write;
    // Folders report size 0, allocation 0 and one link, whatever the host says.
    f->Size = f->Directory ? 0 : (int64_t)sx.stx_size;
    // stx_blocks counts 512-byte units, so allocation is what the host has really reserved; it can
    // be below Size for a file with holes.
    f->Allocation = f->Directory ? 0 : (int64_t)sx.stx_blocks * 512;
    f->Links = f->Directory ? 1 : sx.stx_nlink;
    f->Index = sx.stx_ino;
    ULONG stored = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(v->Lock);
        // Kept attributes are keyed by device and inode, so every hard link of a host file shares
        // them.
        auto it = v->Attributes.find({makedev(sx.stx_dev_major, sx.stx_dev_minor), (ino_t)sx.stx_ino});
        if (it != v->Attributes.end()) stored = it->second;
    }
    // The stored value never decides DIRECTORY or NORMAL; both are worked out again below from the
    // host file.
    ULONG attributes = stored & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
    // Archive is on by default for files; only the stored "archive cleared" bit turns it off.
    // Folders never get it from here.
    if (f->Directory)
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if (!(stored & 0x80000000u))
        attributes |= FILE_ATTRIBUTE_ARCHIVE;
    // The private bit 31 is removed so it never reaches a caller.
    attributes &= ~0x80000000u;
    // Read-only comes only from the owner's write bit, so a file the owner cannot write shows
    // read-only even with nothing stored.
    if (!(sx.stx_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    // A host symbolic link stands for a reparse point: what it names is described, flagged as reached
    // through one.
    struct stat link;
    if (lstat(hostPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    // NORMAL is reported only when no other attribute is set.
    f->Attributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    return true;
}

// Attributes a caller sets are kept per host file (bit 31 records "archive cleared").
void StoreAttributes(HostVolume* v, int fd, const std::string& hostPath, ULONG attributes) {
    struct stat st;
    // With an open descriptor the file is found through it, otherwise by path; if neither can be
    // examined nothing is stored.
    if ((fd >= 0 ? fstat(fd, &st) : stat(hostPath.c_str(), &st)) != 0) return;
    ULONG keep = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                               FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED);
    // Example: setting just HIDDEN stores HIDDEN | 0x80000000, and Facts then reports HIDDEN
    // without ARCHIVE.
    if (!(attributes & FILE_ATTRIBUTE_ARCHIVE)) keep |= 0x80000000u;
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    ULONG& slot = v->Attributes[{st.st_dev, st.st_ino}];
    // An existing sparse flag is kept because the caller's value is ORed in. So this path can set
    // sparse but never clear it; only SetSparse clears it.
    slot = (slot & FILE_ATTRIBUTE_SPARSE_FILE) | keep;
    // Read-only is the host file's write permission.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        fchmodat(AT_FDCWD, hostPath.c_str(), st.st_mode & ~0222, 0);
    else if (attributes)
        fchmodat(AT_FDCWD, hostPath.c_str(), st.st_mode | S_IWUSR, 0);
}

// Needs an open descriptor; a handle without one, or a failed fstat, changes nothing.
void SetSparse(HostVolume* v, int fd, bool sparse) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return;
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    ULONG& slot = v->Attributes[{st.st_dev, st.st_ino}];
    slot = sparse ? (slot | FILE_ATTRIBUTE_SPARSE_FILE) : (slot & ~FILE_ATTRIBUTE_SPARSE_FILE);
}

// Every class first gathers the host file's facts through Facts. A host file that cannot be
// examined fails every class, even the position class, which does not use those facts.
NTSTATUS QueryInformation(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    HostHandle* h = HandleOf(file);
    if (!h) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    ULONG length = stack->Parameters.QueryFile.Length;
    PVOID out = irp->AssociatedIrp.SystemBuffer;
    FileFacts f;
    // A node with no host path is examined under a fixed path; when that fails, the query
    // completes with STATUS_FILE_DELETED.
    if (!Facts(v, h->Node->HostPath.empty() ? std::string("/nonexistent") : h->Node->HostPath, &f)) {
        return CompleteIrp(irp, STATUS_FILE_DELETED);
    }
    // Fixed-size records are copied whole or not at all. A short buffer gives
    // STATUS_INFO_LENGTH_MISMATCH with nothing written, and success reports the record's size as
    // the information length.
    auto fixed = [&](auto record) {
        if (length < sizeof(record)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        std::memcpy(out, &record, sizeof(record));
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(record));
    };
    switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation: {
        FILE_BASIC_INFORMATION b{};
        b.CreationTime.QuadPart = f.Creation;
        b.LastAccessTime.QuadPart = f.Access;
        b.LastWriteTime.QuadPart = f.Write;
        b.ChangeTime.QuadPart = f.Change;
        b.FileAttributes = f.Attributes;
        return fixed(b);
    }
    case FileStandardInformation: {
        FILE_STANDARD_INFORMATION s{};
        s.AllocationSize.QuadPart = f.Allocation;
        s.EndOfFile.QuadPart = f.Size;
        s.NumberOfLinks = f.Links;
        // Deletion shows as pending if it is set on the node, shared by all handles, or on this
        // handle's delete-on-close.
        s.DeletePending = h->Node->DeletePending || h->DeleteOnClose;
        s.Directory = f.Directory;
        return fixed(s);
    }
    case FileInternalInformation: {
        FILE_INTERNAL_INFORMATION i{};
        i.IndexNumber.QuadPart = (LONGLONG)f.Index;
        return fixed(i);
    }
    case FileEaInformation: return fixed(FILE_EA_INFORMATION{0});
    case FilePositionInformation: {
        FILE_POSITION_INFORMATION p{};
        // The position is the file object's own offset, not the host descriptor's.
        p.CurrentByteOffset = file->CurrentByteOffset;
        return fixed(p);
    }
    case FileNetworkOpenInformation: {
        FILE_NETWORK_OPEN_INFORMATION n{};
        n.CreationTime.QuadPart = f.Creation;
        n.LastAccessTime.QuadPart = f.Access;
        n.LastWriteTime.QuadPart = f.Write;
        n.ChangeTime.QuadPart = f.Change;
        n.AllocationSize.QuadPart = f.Allocation;
        n.EndOfFile.QuadPart = f.Size;
        n.FileAttributes = f.Attributes;
        return fixed(n);
    }
    // The reparse tag is always 0, even when the attributes carry the reparse-point flag.
    case FileAttributeTagInformation: return fixed(FILE_ATTRIBUTE_TAG_INFORMATION{f.Attributes, 0});
    // This record has a variable length. A buffer that holds the header but not the whole name
    // gets as much as fits, the full FileNameLength and STATUS_BUFFER_OVERFLOW. Example: a
    // 10-character path is 20 bytes; with room for 8, 8 bytes are copied and header+8 is reported.
    case FileNameInformation: {
        constexpr ULONG header = offsetof(FILE_NAME_INFORMATION, FileName);
        if (length < header) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        auto* name = static_cast<PFILE_NAME_INFORMATION>(out);
        ULONG bytes = (ULONG)(h->Path.size() * sizeof(WCHAR));
        name->FileNameLength = bytes;
        ULONG copied = std::min(bytes, length - header);
        std::memcpy(name->FileName, h->Path.data(), copied);
        return CompleteIrp(irp, copied < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, header + copied);
    }
    default: return CompleteIrp(irp, STATUS_INVALID_INFO_CLASS);
    }
}

namespace {

// The path below the volume root of a rename's new name: a full name "\??\X:\..." on this volume's letter,
// or a bare name in the file's own folder. A name on another volume is STATUS_NOT_SAME_DEVICE.
NTSTATUS RenameTarget(HostVolume* v, const HostHandle* h, std::u16string_view name, std::u16string* below) {
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
    // Example: handle path "\dir\a.txt" and name "b.txt" give "\dir\b.txt". A handle path with no
    // backslash gives "\b.txt".
    if (name.find(u'\\') == std::u16string_view::npos) {
        const size_t slash = h->Path.rfind(u'\\');
        *below = h->Path.substr(0, slash == std::u16string::npos ? 0 : slash) + u"\\" + std::u16string(name);
        return STATUS_SUCCESS;
    }
    constexpr std::u16string_view kPrefix = u"\\??\\";
    // A full name needs at least prefix, letter, colon and backslash; anything else with a
    // backslash counts as another device.
    if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + 3 || name[kPrefix.size() + 1] != u':' ||
        name[kPrefix.size() + 2] != u'\\') {
        return STATUS_NOT_SAME_DEVICE;
    }
    char16_t letter = name[kPrefix.size()];
    // The drive letter is folded to upper case before it is compared with the volume's letter.
    if (letter >= u'a' && letter <= u'z') letter = (char16_t)(letter - u'a' + u'A');
    if (letter != (char16_t)v->Letter) return STATUS_NOT_SAME_DEVICE;
    *below = std::u16string(name.substr(kPrefix.size() + 2));
    return STATUS_SUCCESS;
}

// A rename within the volume, after the Windows rules: an existing target is replaced only when asked, never
// a folder, never one open; the caller needs the right to add to the target's folder and, to replace it,
// to delete the target. The file keeps its descriptor.
NTSTATUS Rename(HostVolume* v, HostHandle* h, PIRP irp, const FILE_RENAME_INFORMATION* info, ULONG length) {
    constexpr ULONG header = offsetof(FILE_RENAME_INFORMATION, FileName);
    // The name must fit inside the given length and be a whole number of UTF-16 units.
    if (length < header || info->FileNameLength > length - header || info->FileNameLength % sizeof(WCHAR))
        return STATUS_INFO_LENGTH_MISMATCH;
    // Names relative to a root directory handle are refused.
    if (info->RootDirectory) return STATUS_NOT_IMPLEMENTED;
    std::u16string below;
    NTSTATUS status =
        RenameTarget(v, h, std::u16string_view(info->FileName, info->FileNameLength / sizeof(WCHAR)), &below);
    if (!NT_SUCCESS(status)) return status;
    Resolved r;
    status = Resolve(v, below, &r);
    if (!NT_SUCCESS(status)) return status;
    if (r.Leaf.empty()) return STATUS_OBJECT_NAME_INVALID;
    // Only user-mode requests are checked against the target folder's descriptor; kernel-mode
    // renames skip this.
    if (irp->RequestorMode == UserMode) {
        status = CheckRenameAccess(v, r, h->Node->Directory, info->ReplaceIfExists);
        if (!NT_SUCCESS(status)) return status;
    }
    // The lock is held from here on, so the delete-pending test, the host rename and the Nodes
    // update happen as one step.
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    HostNode* node = h->Node;
    if (node->DeletePending) return STATUS_DELETE_PENDING;
    // Renaming to the path the file already has succeeds without touching the host.
    if (r.HostPath == node->HostPath) return STATUS_SUCCESS;
    if (r.Exists) {
        FileFacts facts;
        if (!info->ReplaceIfExists) return STATUS_OBJECT_NAME_COLLISION;
        // Neither a folder nor a file over a folder is ever replaced, even when ReplaceIfExists is
        // set.
        if (node->Directory || (Facts(v, r.HostPath, &facts) && facts.Directory)) return STATUS_ACCESS_DENIED;
        auto open = v->Nodes.find(r.HostPath);
        if (open != v->Nodes.end() && open->second->Handles > 0) return STATUS_ACCESS_DENIED;
    }
    // The descriptor is taken before the rename because Effective works it out from the path, and
    // the new folder may give a different one.
    const std::vector<uint8_t> kept = HostDescriptor(v, node->HostPath);
    // If the host rename fails, the node, the maps and the handle are all unchanged.
    if (::rename(node->HostPath.c_str(), r.HostPath.c_str()) != 0) return StatusFromErrno(errno);
    MoveSecurity(v, node->HostPath, r.HostPath, kept);
    // The node is moved to its new key in Nodes, and this handle's Path takes the new full name.
    v->Nodes.erase(node->HostPath);
    node->HostPath = r.HostPath;
    v->Nodes[r.HostPath] = node;
    h->Path = r.LongPath;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS SetInformation(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    HostHandle* h = HandleOf(file);
    if (!h) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    ULONG length = stack->Parameters.SetFile.Length;
    PVOID in = irp->AssociatedIrp.SystemBuffer;
    // A reference to the node's host path; a rename later in the same request would change it.
    const std::string& path = h->Node->HostPath;
    switch (stack->Parameters.SetFile.FileInformationClass) {
    case FileBasicInformation: {
        if (length < sizeof(FILE_BASIC_INFORMATION)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        if (!(h->Access & FILE_WRITE_ATTRIBUTES)) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
        auto* b = static_cast<PFILE_BASIC_INFORMATION>(in);
        // 0 and -1 leave a time unchanged.
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        // Only the access and write times reach the host; creation and change times in the record
        // are not applied. Whether utimensat succeeds does not change the result.
        if (b->LastAccessTime.QuadPart > 0) times[0] = HostTime(b->LastAccessTime.QuadPart);
        if (b->LastWriteTime.QuadPart > 0) times[1] = HostTime(b->LastWriteTime.QuadPart);
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        // Zero attributes leave the kept attributes and permissions as they are.
        if (b->FileAttributes) StoreAttributes(v, h->Fd, path, b->FileAttributes);
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case FilePositionInformation: {
        if (length < sizeof(FILE_POSITION_INFORMATION)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        auto* p = static_cast<PFILE_POSITION_INFORMATION>(in);
        // Any non-negative offset is accepted, including one past the end of the file.
        if (p->CurrentByteOffset.QuadPart < 0) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        file->CurrentByteOffset = p->CurrentByteOffset;
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case FileEndOfFileInformation:
    case FileAllocationInformation: {
        if (length < sizeof(LARGE_INTEGER)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        if (h->Node->Directory || h->Fd < 0) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        if (!(h->Access & FILE_WRITE_DATA)) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
        int64_t size = static_cast<PLARGE_INTEGER>(in)->QuadPart;
        if (size < 0) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        struct stat st;
        // The current size is read only so the allocation branch can tell shrinking from growing.
        fstat(h->Fd, &st);
        if (stack->Parameters.SetFile.FileInformationClass == FileEndOfFileInformation) {
            // Growing leaves a hole: the new range reads as zeros and takes no space.
            if (ftruncate(h->Fd, size) != 0) return CompleteIrp(irp, StatusFromErrno(errno));
        } else if (size < st.st_size) {
            if (ftruncate(h->Fd, size) != 0) return CompleteIrp(irp, StatusFromErrno(errno));
        } else if (size > 0 && fallocate(h->Fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno == ENOSPC) {
            return CompleteIrp(irp, STATUS_DISK_FULL);
        }
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case FileDispositionInformation: {
        if (length < sizeof(FILE_DISPOSITION_INFORMATION)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        if (!(h->Access & DELETE)) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
        bool remove = static_cast<PFILE_DISPOSITION_INFORMATION>(in)->DeleteFile;
        FileFacts f;
        // The refusal checks run only when deleting and only if the host file can still be
        // examined. Clearing the flag always passes.
        if (remove && Facts(v, path, &f)) {
            if (f.Directory && path == v->Root) return CompleteIrp(irp, STATUS_CANNOT_DELETE);
            if (f.Directory && !DirectoryEmpty(path)) return CompleteIrp(irp, STATUS_DIRECTORY_NOT_EMPTY);
            if (!f.Directory && (f.Attributes & FILE_ATTRIBUTE_READONLY)) return CompleteIrp(irp, STATUS_CANNOT_DELETE);
        }
        std::lock_guard<std::recursive_mutex> guard(v->Lock);
        // The flag lives on the node, so setting or clearing it affects every handle. Clearing it
        // also cancels this handle's delete-on-close.
        h->Node->DeletePending = remove;
        if (!remove) h->DeleteOnClose = false;
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case FileRenameInformation:
        // Renaming needs DELETE on the source handle. Rename returns a status rather than
        // completing the IRP itself, so the IRP is completed here.
        if (!(h->Access & DELETE)) return CompleteIrp(irp, STATUS_ACCESS_DENIED);
        return CompleteIrp(irp, Rename(v, h, irp, static_cast<const FILE_RENAME_INFORMATION*>(in), length));
    default: return CompleteIrp(irp, STATUS_INVALID_INFO_CLASS);
    }
}

} // namespace hostfs
} // namespace ntos
