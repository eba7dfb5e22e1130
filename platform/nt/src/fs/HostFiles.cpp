// The host-file system: files of host folders behind volume devices, served through IRPs.
//
// Names are case-insensitive and case-preserving; every name that is not a valid 8.3 name has a short name
// ("PROGRA~1") generated from its directory's listing, which opens and directory queries also match. Share
// modes, delete-on-close and delete dispositions follow the Windows rules; file sizes and holes are the host
// file's own (extending a file leaves a hole), so sparse files are real.
#include "HostFiles.h"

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

void MakeNtdllHeaders(void* image);

namespace {

constexpr ULONG kBytesPerSector = 512;

// One open host file or directory; shared by every file object open on it.
struct HostNode {
    std::string HostPath;
    bool Directory = false;
    ULONG OpenCount = 0; // file objects with share access recorded (until cleanup)
    ULONG Readers = 0, Writers = 0, Deleters = 0;
    ULONG SharedRead = 0, SharedWrite = 0, SharedDelete = 0;
    ULONG Handles = 0;    // file objects until cleanup
    ULONG References = 0; // file objects until close
    bool DeletePending = false;
};

struct DirectoryEntry {
    std::u16string Name;
    std::u16string ShortName; // empty when the name is a valid 8.3 name
    std::string HostPath;
};

// One file object's view: its node, its host descriptor, its directory scan.
struct HostHandle {
    HostNode* Node = nullptr;
    int Fd = -1;
    ACCESS_MASK Access = 0;
    ULONG Share = 0;
    bool ShareRecorded = false;
    bool DeleteOnClose = false;
    std::u16string Path; // from the volume root, as opened (long names)
    bool Scanned = false;
    std::vector<DirectoryEntry> Listing;
    size_t Next = 0;
    std::u16string Filter;
};

struct HostVolume {
    char Letter = 'C';
    std::string Root;
    ULONG Number = 1;
    ULONG Serial = 0;
    LARGE_INTEGER Created{};
    PDEVICE_OBJECT Volume = nullptr; // the storage device
    PDEVICE_OBJECT FileSystem = nullptr;
    std::recursive_mutex Lock; // nodes, share counts and stored attributes (attribute updates nest in creates)
    std::map<std::string, HostNode*> Nodes;
    std::map<std::pair<dev_t, ino_t>, ULONG> Attributes; // attributes set by callers (sparse, hidden, ...)
    // The file system the drive presents: NTFS, or FAT and exFAT, which have no sparse files and refuse
    // FSCTL_SET_SPARSE and FSCTL_SET_ZERO_DATA.
    std::u16string FileSystemName = u"NTFS";
    bool SparseFiles = true;
};

struct DeviceRole {
    HostVolume* Volume;
    bool FileSystem;
};

struct HostFilesState {
    uint64_t Boot = 0;
    PDRIVER_OBJECT VolumeDriver = nullptr;
    PDRIVER_OBJECT FileSystemDriver = nullptr;
    std::vector<HostVolume*> Volumes;
};

HostFilesState& State() {
    static HostFilesState* state = new HostFilesState;
    return *state;
}

DeviceRole* RoleOf(PDEVICE_OBJECT device) { return static_cast<DeviceRole*>(device->DeviceExtension); }

// Text conversions: host names are UTF-8.
std::string ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        uint8_t b = (uint8_t)text[i];
        uint32_t c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else {
            c = b & 0x07;
            extra = 3;
        }
        i++;
        for (int k = 0; k < extra && i < text.size(); k++, i++) c = (c << 6) | ((uint8_t)text[i] & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += (char16_t)(0xD800 + (c >> 10));
            out += (char16_t)(0xDC00 + (c & 0x3FF));
        } else {
            out += (char16_t)c;
        }
    }
    return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    }
    return true;
}

bool ValidComponent(std::u16string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char16_t c : name) {
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'/' || c == u'|' || c == u'?' ||
            c == u'*' || c == u'\\')
            return false;
    }
    return true;
}

// 8.3 names.
bool ShortNameCharacter(char16_t c) {
    if (c >= 0x80 || c <= 0x20) return false;
    return !std::strchr("\"*+,./:;<=>?[\\]|", (char)c);
}

bool IsValidShortName(std::u16string_view name) {
    if (name == u"." || name == u"..") return true;
    size_t dot = name.find(u'.');
    std::u16string_view base = name.substr(0, dot);
    std::u16string_view ext = dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::u16string_view::npos && (ext.empty() || ext.find(u'.') != std::u16string_view::npos)) return false;
    for (char16_t c : base)
        if (!ShortNameCharacter(c)) return false;
    for (char16_t c : ext)
        if (!ShortNameCharacter(c)) return false;
    return true;
}

// The base and extension a short name is generated from: upper-cased, without characters 8.3 names cannot
// hold; the extension is the text after the last dot.
void ShortNameParts(std::u16string_view name, std::u16string* base, std::u16string* ext) {
    size_t dot = name.rfind(u'.');
    std::u16string_view b = dot == std::u16string_view::npos || dot == 0 ? name : name.substr(0, dot);
    std::u16string_view e = dot == std::u16string_view::npos || dot == 0 ? std::u16string_view() : name.substr(dot + 1);
    base->clear();
    ext->clear();
    for (char16_t c : b) {
        if (ShortNameCharacter(c))
            *base += RtlUpcaseUnicodeChar(c);
        else if (c >= 0x80)
            *base += u'_';
    }
    for (char16_t c : e) {
        if (ext->size() < 3 && ShortNameCharacter(c)) *ext += RtlUpcaseUnicodeChar(c);
    }
    if (base->empty()) *base = u"_";
}

// Lists a host directory with its generated short names, in host order sorted by name so that the
// numbering is stable while the directory does not change.
std::vector<DirectoryEntry> ListDirectory(const std::string& hostPath) {
    std::vector<DirectoryEntry> entries;
    DIR* dir = opendir(hostPath.c_str());
    if (!dir) return entries;
    while (dirent* d = readdir(dir)) {
        if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
        entries.push_back({FromUtf8(d->d_name), {}, hostPath + "/" + d->d_name});
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.Name < b.Name; });
    std::map<std::u16string, int> used;
    for (auto& e : entries) {
        if (IsValidShortName(e.Name)) continue;
        std::u16string base, ext;
        ShortNameParts(e.Name, &base, &ext);
        std::u16string key = base.substr(0, 6) + u"." + ext;
        int n = ++used[key];
        std::u16string suffix = u"~";
        for (char c : std::to_string(n)) suffix += (char16_t)c;
        std::u16string shortName = base.substr(0, 8 - suffix.size()) + suffix;
        if (!ext.empty()) shortName += u"." + ext;
        e.ShortName = shortName;
    }
    return entries;
}

// Finds a name in a host directory, by long name first, then by short name.
bool FindInDirectory(const std::string& hostDir, std::u16string_view name, DirectoryEntry* found) {
    auto entries = ListDirectory(hostDir);
    for (auto& e : entries) {
        if (EqualNoCase(e.Name, name)) {
            *found = e;
            return true;
        }
    }
    for (auto& e : entries) {
        if (!e.ShortName.empty() && EqualNoCase(e.ShortName, name)) {
            *found = e;
            return true;
        }
    }
    return false;
}

std::vector<std::u16string> Components(std::u16string_view path) {
    std::vector<std::u16string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == u'\\') i++;
        size_t j = path.find(u'\\', i);
        if (j == std::u16string_view::npos) j = path.size();
        if (j > i) parts.emplace_back(path.substr(i, j - i));
        i = j;
    }
    return parts;
}

struct Resolved {
    std::string ParentHost;  // the host directory that holds the last component
    std::u16string Leaf;     // the last component as named (or the existing entry's long name)
    std::string HostPath;    // the host path of the last component (existing or to create)
    std::u16string LongPath; // from the volume root, long names
    bool Exists = false;
};

// Resolves a path below the volume root; the parent directories must exist.
NTSTATUS Resolve(HostVolume* v, std::u16string_view path, Resolved* r) {
    auto parts = Components(path);
    std::string host = v->Root;
    std::u16string longPath;
    for (size_t i = 0; i < parts.size(); i++) {
        if (!ValidComponent(parts[i])) return STATUS_OBJECT_NAME_INVALID;
        bool last = i + 1 == parts.size();
        DirectoryEntry e;
        if (!FindInDirectory(host, parts[i], &e)) {
            if (!last) return STATUS_OBJECT_PATH_NOT_FOUND;
            r->ParentHost = host;
            r->Leaf = parts[i];
            r->HostPath = host + "/" + ToUtf8(parts[i]);
            r->LongPath = longPath + u"\\" + parts[i];
            r->Exists = false;
            return STATUS_SUCCESS;
        }
        struct stat st;
        if (!last && (stat(e.HostPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return STATUS_OBJECT_PATH_NOT_FOUND;
        if (last) {
            r->ParentHost = host;
            r->Leaf = e.Name;
        }
        host = e.HostPath;
        longPath += u"\\" + e.Name;
    }
    if (parts.empty()) {
        r->ParentHost.clear();
        r->Leaf.clear();
    }
    r->HostPath = host;
    r->LongPath = longPath.empty() ? u"\\" : longPath;
    r->Exists = true;
    return STATUS_SUCCESS;
}

int64_t WindowsTime(const struct timespec& t) {
    return ((int64_t)t.tv_sec + 11644473600LL) * 10000000LL + t.tv_nsec / 100;
}

struct timespec HostTime(int64_t windows) {
    int64_t ticks = windows - 116444736000000000LL;
    struct timespec t;
    t.tv_sec = ticks / 10000000LL;
    t.tv_nsec = (ticks % 10000000LL) * 100;
    if (t.tv_nsec < 0) {
        t.tv_sec--;
        t.tv_nsec += 1000000000L;
    }
    return t;
}

struct FileFacts {
    bool Directory = false;
    int64_t Creation = 0, Access = 0, Write = 0, Change = 0;
    int64_t Size = 0, Allocation = 0;
    ULONG Links = 1;
    uint64_t Index = 0;
    ULONG Attributes = 0;
};

bool Facts(HostVolume* v, const std::string& hostPath, FileFacts* f) {
    struct statx sx;
    if (statx(AT_FDCWD, hostPath.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    auto ts = [](const struct statx_timestamp& t) { return timespec{(time_t)t.tv_sec, (long)t.tv_nsec}; };
    f->Directory = S_ISDIR(sx.stx_mode);
    f->Write = WindowsTime(ts(sx.stx_mtime));
    f->Access = WindowsTime(ts(sx.stx_atime));
    f->Change = WindowsTime(ts(sx.stx_ctime));
    f->Creation = (sx.stx_mask & STATX_BTIME) ? WindowsTime(ts(sx.stx_btime)) : f->Write;
    f->Size = f->Directory ? 0 : (int64_t)sx.stx_size;
    f->Allocation = f->Directory ? 0 : (int64_t)sx.stx_blocks * 512;
    f->Links = f->Directory ? 1 : sx.stx_nlink;
    f->Index = sx.stx_ino;
    ULONG stored = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(v->Lock);
        auto it = v->Attributes.find({makedev(sx.stx_dev_major, sx.stx_dev_minor), (ino_t)sx.stx_ino});
        if (it != v->Attributes.end()) stored = it->second;
    }
    ULONG attributes = stored & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
    if (f->Directory)
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if (!(stored & 0x80000000u))
        attributes |= FILE_ATTRIBUTE_ARCHIVE;
    attributes &= ~0x80000000u;
    if (!(sx.stx_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    f->Attributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    return true;
}

// Attributes a caller sets are kept per host file (bit 31 records "archive cleared").
void StoreAttributes(HostVolume* v, int fd, const std::string& hostPath, ULONG attributes) {
    struct stat st;
    if ((fd >= 0 ? fstat(fd, &st) : stat(hostPath.c_str(), &st)) != 0) return;
    ULONG keep = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                               FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED);
    if (!(attributes & FILE_ATTRIBUTE_ARCHIVE)) keep |= 0x80000000u;
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    ULONG& slot = v->Attributes[{st.st_dev, st.st_ino}];
    slot = (slot & FILE_ATTRIBUTE_SPARSE_FILE) | keep;
    // Read-only is the host file's write permission.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        fchmodat(AT_FDCWD, hostPath.c_str(), st.st_mode & ~0222, 0);
    else if (attributes)
        fchmodat(AT_FDCWD, hostPath.c_str(), st.st_mode | S_IWUSR, 0);
}

void SetSparse(HostVolume* v, int fd, bool sparse) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return;
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    ULONG& slot = v->Attributes[{st.st_dev, st.st_ino}];
    slot = sparse ? (slot | FILE_ATTRIBUTE_SPARSE_FILE) : (slot & ~FILE_ATTRIBUTE_SPARSE_FILE);
}

ACCESS_MASK MapGeneric(ACCESS_MASK access) {
    if (access & MAXIMUM_ALLOWED) access = (access & ~MAXIMUM_ALLOWED) | FILE_ALL_ACCESS;
    if (access & GENERIC_READ) access = (access & ~GENERIC_READ) | FILE_GENERIC_READ;
    if (access & GENERIC_WRITE) access = (access & ~GENERIC_WRITE) | FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE) access = (access & ~GENERIC_EXECUTE) | FILE_GENERIC_EXECUTE;
    if (access & GENERIC_ALL) access = (access & ~GENERIC_ALL) | FILE_ALL_ACCESS;
    return access;
}

// The share-access rules of IoCheckShareAccess: only read, write and delete access take part.
NTSTATUS CheckShare(HostNode* n, ACCESS_MASK access, ULONG share, bool record) {
    bool read = access & (FILE_READ_DATA | FILE_EXECUTE);
    bool write = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
    bool del = access & DELETE;
    if (!read && !write && !del) return STATUS_SUCCESS;
    bool shRead = share & FILE_SHARE_READ, shWrite = share & FILE_SHARE_WRITE, shDelete = share & FILE_SHARE_DELETE;
    if ((read && n->SharedRead < n->OpenCount) || (write && n->SharedWrite < n->OpenCount) ||
        (del && n->SharedDelete < n->OpenCount) || (n->Readers && !shRead) || (n->Writers && !shWrite) ||
        (n->Deleters && !shDelete)) {
        return STATUS_SHARING_VIOLATION;
    }
    if (record) {
        n->OpenCount++;
        n->Readers += read;
        n->Writers += write;
        n->Deleters += del;
        n->SharedRead += shRead;
        n->SharedWrite += shWrite;
        n->SharedDelete += shDelete;
    }
    return STATUS_SUCCESS;
}

void RemoveShare(HostNode* n, ACCESS_MASK access, ULONG share) {
    bool read = access & (FILE_READ_DATA | FILE_EXECUTE);
    bool write = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
    bool del = access & DELETE;
    if (!read && !write && !del) return;
    n->OpenCount--;
    n->Readers -= read;
    n->Writers -= write;
    n->Deleters -= del;
    n->SharedRead -= (share & FILE_SHARE_READ) != 0;
    n->SharedWrite -= (share & FILE_SHARE_WRITE) != 0;
    n->SharedDelete -= (share & FILE_SHARE_DELETE) != 0;
}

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

NTSTATUS StatusFromErrno(int error) {
    switch (error) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case ENOSPC: return STATUS_DISK_FULL;
    case ENOTEMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
    case ENAMETOOLONG: return STATUS_NAME_TOO_LONG;
    default: return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

HostHandle* HandleOf(PFILE_OBJECT file) { return static_cast<HostHandle*>(file->FsContext2); }

// Create.
NTSTATUS Create(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    if (file->RelatedFileObject) return Complete(irp, STATUS_NOT_IMPLEMENTED);
    ULONG disposition = stack->Parameters.Create.Options >> 24;
    ULONG options = stack->Parameters.Create.Options & 0x00FFFFFF;
    ULONG share = stack->Parameters.Create.ShareAccess;
    ACCESS_MASK access = MapGeneric(stack->Parameters.Create.SecurityContext->DesiredAccess);
    bool wantDirectory = options & FILE_DIRECTORY_FILE, wantFile = options & FILE_NON_DIRECTORY_FILE;
    if (wantDirectory && wantFile) return Complete(irp, STATUS_INVALID_PARAMETER);
    if ((options & FILE_DELETE_ON_CLOSE) && !(access & DELETE)) return Complete(irp, STATUS_INVALID_PARAMETER);
    if (wantDirectory && disposition != FILE_CREATE && disposition != FILE_OPEN && disposition != FILE_OPEN_IF) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }

    std::u16string path(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / sizeof(WCHAR));
    Resolved r;
    NTSTATUS status = Resolve(v, path, &r);
    if (!NT_SUCCESS(status)) return Complete(irp, status);
    if (irp->RequestorMode == UserMode || (stack->Flags & SL_FORCE_ACCESS_CHECK)) {
        status = CheckHostFileAccess(r.Exists ? r.HostPath : r.ParentHost, access, irp);
        if (!NT_SUCCESS(status)) return Complete(irp, status);
    }

    ULONG_PTR information = FILE_OPENED;
    FileFacts facts;
    bool exists = r.Exists && Facts(v, r.HostPath, &facts);
    std::lock_guard<std::recursive_mutex> guard(
        v->Lock); // one create at a time per volume: existence and share checks hold
    HostNode* node = nullptr;
    auto it = v->Nodes.find(r.HostPath);
    if (it != v->Nodes.end()) node = it->second;
    if (exists) {
        if (disposition == FILE_CREATE) return Complete(irp, STATUS_OBJECT_NAME_COLLISION);
        if (wantDirectory && !facts.Directory) return Complete(irp, STATUS_NOT_A_DIRECTORY);
        if (wantFile && facts.Directory) return Complete(irp, STATUS_FILE_IS_A_DIRECTORY);
        if (facts.Directory &&
            (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF)) {
            return Complete(irp, STATUS_INVALID_PARAMETER);
        }
        if (node && node->DeletePending) return Complete(irp, STATUS_DELETE_PENDING);
        if ((facts.Attributes & FILE_ATTRIBUTE_READONLY) && !facts.Directory &&
            (access & (FILE_WRITE_DATA | FILE_APPEND_DATA) || (options & FILE_DELETE_ON_CLOSE))) {
            return Complete(irp, STATUS_ACCESS_DENIED);
        }
        if (node) {
            status = CheckShare(node, access, share, false);
            if (!NT_SUCCESS(status)) return Complete(irp, status);
        }
        if (disposition == FILE_SUPERSEDE) information = FILE_SUPERSEDED;
        if (disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF) information = FILE_OVERWRITTEN;
    } else {
        if (r.Leaf.empty()) return Complete(irp, STATUS_OBJECT_NAME_INVALID);
        if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE)
            return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        information = FILE_CREATED;
    }

    int fd = -1;
    bool directory = exists ? facts.Directory : wantDirectory;
    if (!exists && directory) {
        if (mkdir(r.HostPath.c_str(), 0777) != 0) return Complete(irp, StatusFromErrno(errno));
    }
    if (!directory) {
        int flags = O_RDWR | O_CLOEXEC;
        if (!exists) flags |= O_CREAT | O_EXCL;
        if (information == FILE_OVERWRITTEN || information == FILE_SUPERSEDED) flags |= O_TRUNC;
        fd = open(r.HostPath.c_str(), flags, 0666);
        if (fd < 0 && errno == EACCES && exists && !(flags & O_TRUNC))
            fd = open(r.HostPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Complete(irp, StatusFromErrno(errno));
        if (!exists && irp->Overlay.AllocationSize.QuadPart > 0) {
            fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, irp->Overlay.AllocationSize.QuadPart); // a hint; failure is harmless
        }
    }
    if (!exists && stack->Parameters.Create.FileAttributes) {
        StoreAttributes(v, fd, r.HostPath, stack->Parameters.Create.FileAttributes & ~FILE_ATTRIBUTE_READONLY);
    }

    if (!node) {
        node = new HostNode;
        node->HostPath = r.HostPath;
        node->Directory = directory;
        v->Nodes[r.HostPath] = node;
    }
    node->References++;
    auto* handle = new HostHandle;
    handle->Node = node;
    handle->Fd = fd;
    handle->Access = access;
    handle->Share = share;
    node->Handles++;
    handle->Path = r.LongPath;
    handle->DeleteOnClose = options & FILE_DELETE_ON_CLOSE;
    CheckShare(node, access, share, true);
    handle->ShareRecorded = true;
    file->FsContext = node;
    file->FsContext2 = handle;
    file->Vpb = v->Volume->Vpb;
    file->SectionObjectPointer = nullptr;
    file->CurrentByteOffset.QuadPart = 0;
    if (options & FILE_DELETE_ON_CLOSE) file->Flags |= FO_DELETE_ON_CLOSE;
    return Complete(irp, STATUS_SUCCESS, information);
}

void DeleteNode(HostNode* node) {
    if (node->Directory)
        rmdir(node->HostPath.c_str());
    else
        unlink(node->HostPath.c_str());
}

NTSTATUS Cleanup(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    HostHandle* h = HandleOf(stack->FileObject);
    if (!h) return Complete(irp, STATUS_SUCCESS);
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    HostNode* n = h->Node;
    if (h->ShareRecorded) {
        RemoveShare(n, h->Access, h->Share);
        h->ShareRecorded = false;
        n->Handles--;
    }
    if (h->DeleteOnClose) n->DeletePending = true;
    if (n->Handles == 0 && n->DeletePending && !n->HostPath.empty()) {
        if (h->Fd >= 0) {
            close(h->Fd);
            h->Fd = -1;
        }
        DeleteNode(n);
        v->Nodes.erase(n->HostPath); // a new file of the name is a new node
        n->HostPath.clear();
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Close(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    HostHandle* h = HandleOf(stack->FileObject);
    if (!h) return Complete(irp, STATUS_SUCCESS);
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    if (h->Fd >= 0) close(h->Fd);
    HostNode* n = h->Node;
    if (--n->References == 0) {
        auto it = v->Nodes.find(n->HostPath);
        if (it != v->Nodes.end() && it->second == n) v->Nodes.erase(it);
        delete n;
    }
    delete h;
    stack->FileObject->FsContext = stack->FileObject->FsContext2 = nullptr;
    return Complete(irp, STATUS_SUCCESS);
}

// The caller's buffer of a read, write or query.
PVOID BufferOf(PIRP irp) {
    if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0);
    if (irp->UserBuffer) return irp->UserBuffer;
    return irp->AssociatedIrp.SystemBuffer;
}

NTSTATUS ReadWrite(HostVolume*, PIRP irp, PIO_STACK_LOCATION stack, bool write) {
    PFILE_OBJECT file = stack->FileObject;
    HostHandle* h = HandleOf(file);
    if (!h || h->Node->Directory || h->Fd < 0) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (write ? !(h->Access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) : !(h->Access & (FILE_READ_DATA | FILE_EXECUTE))) {
        return Complete(irp, STATUS_ACCESS_DENIED);
    }
    ULONG length = stack->Parameters.Read.Length;
    int64_t offset = stack->Parameters.Read.ByteOffset.QuadPart;
    if (write && stack->Parameters.Write.ByteOffset.LowPart == FILE_WRITE_TO_END_OF_FILE &&
        stack->Parameters.Write.ByteOffset.HighPart == -1) {
        struct stat st;
        fstat(h->Fd, &st);
        offset = st.st_size;
    }
    if (offset < 0) return Complete(irp, STATUS_INVALID_PARAMETER);
    // Without intermediate buffering, transfers are whole sectors at sector offsets.
    if ((file->Flags & FO_NO_INTERMEDIATE_BUFFERING) && ((offset % kBytesPerSector) || (length % kBytesPerSector))) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    if (length == 0) return Complete(irp, STATUS_SUCCESS);
    auto* buffer = static_cast<char*>(BufferOf(irp));
    if (!buffer) return Complete(irp, STATUS_INVALID_USER_BUFFER);
    size_t done = 0;
    while (done < length) {
        ssize_t n = write ? pwrite(h->Fd, buffer + done, length - done, offset + done)
                          : pread(h->Fd, buffer + done, length - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Complete(irp, StatusFromErrno(errno), done);
        }
        if (n == 0) break;
        done += (size_t)n;
    }
    if (!write && done == 0) return Complete(irp, STATUS_END_OF_FILE);
    if (file->Flags & FO_SYNCHRONOUS_IO) file->CurrentByteOffset.QuadPart = offset + (int64_t)done;
    if (write && !(file->Flags & FO_WRITE_THROUGH)) file->Flags |= FO_FILE_MODIFIED;
    return Complete(irp, STATUS_SUCCESS, done);
}

NTSTATUS QueryInformation(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    HostHandle* h = HandleOf(file);
    if (!h) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    ULONG length = stack->Parameters.QueryFile.Length;
    PVOID out = irp->AssociatedIrp.SystemBuffer;
    FileFacts f;
    if (!Facts(v, h->Node->HostPath.empty() ? std::string("/nonexistent") : h->Node->HostPath, &f)) {
        return Complete(irp, STATUS_FILE_DELETED);
    }
    auto fixed = [&](auto record) {
        if (length < sizeof(record)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        std::memcpy(out, &record, sizeof(record));
        return Complete(irp, STATUS_SUCCESS, sizeof(record));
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
    case FileAttributeTagInformation: return fixed(FILE_ATTRIBUTE_TAG_INFORMATION{f.Attributes, 0});
    case FileNameInformation: {
        constexpr ULONG header = offsetof(FILE_NAME_INFORMATION, FileName);
        if (length < header) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        auto* name = static_cast<PFILE_NAME_INFORMATION>(out);
        ULONG bytes = (ULONG)(h->Path.size() * sizeof(WCHAR));
        name->FileNameLength = bytes;
        ULONG copied = std::min(bytes, length - header);
        std::memcpy(name->FileName, h->Path.data(), copied);
        return Complete(irp, copied < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, header + copied);
    }
    default: return Complete(irp, STATUS_INVALID_INFO_CLASS);
    }
}

NTSTATUS SetInformation(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    HostHandle* h = HandleOf(file);
    if (!h) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    ULONG length = stack->Parameters.SetFile.Length;
    PVOID in = irp->AssociatedIrp.SystemBuffer;
    const std::string& path = h->Node->HostPath;
    switch (stack->Parameters.SetFile.FileInformationClass) {
    case FileBasicInformation: {
        if (length < sizeof(FILE_BASIC_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        if (!(h->Access & FILE_WRITE_ATTRIBUTES)) return Complete(irp, STATUS_ACCESS_DENIED);
        auto* b = static_cast<PFILE_BASIC_INFORMATION>(in);
        // 0 and -1 leave a time unchanged.
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        if (b->LastAccessTime.QuadPart > 0) times[0] = HostTime(b->LastAccessTime.QuadPart);
        if (b->LastWriteTime.QuadPart > 0) times[1] = HostTime(b->LastWriteTime.QuadPart);
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        if (b->FileAttributes) StoreAttributes(v, h->Fd, path, b->FileAttributes);
        return Complete(irp, STATUS_SUCCESS);
    }
    case FilePositionInformation: {
        if (length < sizeof(FILE_POSITION_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        auto* p = static_cast<PFILE_POSITION_INFORMATION>(in);
        if (p->CurrentByteOffset.QuadPart < 0) return Complete(irp, STATUS_INVALID_PARAMETER);
        file->CurrentByteOffset = p->CurrentByteOffset;
        return Complete(irp, STATUS_SUCCESS);
    }
    case FileEndOfFileInformation:
    case FileAllocationInformation: {
        if (length < sizeof(LARGE_INTEGER)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        if (h->Node->Directory || h->Fd < 0) return Complete(irp, STATUS_INVALID_PARAMETER);
        if (!(h->Access & FILE_WRITE_DATA)) return Complete(irp, STATUS_ACCESS_DENIED);
        int64_t size = static_cast<PLARGE_INTEGER>(in)->QuadPart;
        if (size < 0) return Complete(irp, STATUS_INVALID_PARAMETER);
        struct stat st;
        fstat(h->Fd, &st);
        if (stack->Parameters.SetFile.FileInformationClass == FileEndOfFileInformation) {
            // Growing leaves a hole: the new range reads as zeros and takes no space.
            if (ftruncate(h->Fd, size) != 0) return Complete(irp, StatusFromErrno(errno));
        } else if (size < st.st_size) {
            if (ftruncate(h->Fd, size) != 0) return Complete(irp, StatusFromErrno(errno));
        } else if (size > 0 && fallocate(h->Fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno == ENOSPC) {
            return Complete(irp, STATUS_DISK_FULL);
        }
        return Complete(irp, STATUS_SUCCESS);
    }
    case FileDispositionInformation: {
        if (length < sizeof(FILE_DISPOSITION_INFORMATION)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        if (!(h->Access & DELETE)) return Complete(irp, STATUS_ACCESS_DENIED);
        bool remove = static_cast<PFILE_DISPOSITION_INFORMATION>(in)->DeleteFile;
        FileFacts f;
        if (remove && Facts(v, path, &f)) {
            if (f.Directory && path == v->Root) return Complete(irp, STATUS_CANNOT_DELETE);
            if (f.Directory && !DirectoryEmpty(path)) return Complete(irp, STATUS_DIRECTORY_NOT_EMPTY);
            if (!f.Directory && (f.Attributes & FILE_ATTRIBUTE_READONLY)) return Complete(irp, STATUS_CANNOT_DELETE);
        }
        std::lock_guard<std::recursive_mutex> guard(v->Lock);
        h->Node->DeletePending = remove;
        if (!remove) h->DeleteOnClose = false;
        return Complete(irp, STATUS_SUCCESS);
    }
    default: return Complete(irp, STATUS_INVALID_INFO_CLASS);
    }
}

NTSTATUS QueryVolume(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    ULONG length = stack->Parameters.QueryVolume.Length;
    PVOID out = irp->AssociatedIrp.SystemBuffer;
    struct statvfs fs;
    if (statvfs(v->Root.c_str(), &fs) != 0) return Complete(irp, StatusFromErrno(errno));
    ULONG cluster = fs.f_frsize ? (ULONG)fs.f_frsize : 4096;
    if (cluster < kBytesPerSector) cluster = kBytesPerSector;
    auto fixed = [&](auto record) {
        if (length < sizeof(record)) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        std::memcpy(out, &record, sizeof(record));
        return Complete(irp, STATUS_SUCCESS, sizeof(record));
    };
    auto named = [&](ULONG header, const std::u16string& text, ULONG* lengthField) {
        if (length < header) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
        ULONG bytes = (ULONG)(text.size() * sizeof(WCHAR));
        ULONG copied = std::min(bytes, length - header);
        *lengthField = copied;
        std::memcpy(static_cast<char*>(out) + header, text.data(), copied);
        return Complete(irp, copied < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, header + copied);
    };
    switch (stack->Parameters.QueryVolume.FsInformationClass) {
    case FileFsSizeInformation: {
        FILE_FS_SIZE_INFORMATION s{};
        s.TotalAllocationUnits.QuadPart = (LONGLONG)fs.f_blocks;
        s.AvailableAllocationUnits.QuadPart = (LONGLONG)fs.f_bavail;
        s.SectorsPerAllocationUnit = cluster / kBytesPerSector;
        s.BytesPerSector = kBytesPerSector;
        return fixed(s);
    }
    case FileFsFullSizeInformation: {
        FILE_FS_FULL_SIZE_INFORMATION s{};
        s.TotalAllocationUnits.QuadPart = (LONGLONG)fs.f_blocks;
        s.CallerAvailableAllocationUnits.QuadPart = (LONGLONG)fs.f_bavail;
        s.ActualAvailableAllocationUnits.QuadPart = (LONGLONG)fs.f_bfree;
        s.SectorsPerAllocationUnit = cluster / kBytesPerSector;
        s.BytesPerSector = kBytesPerSector;
        return fixed(s);
    }
    case FileFsDeviceInformation:
        return fixed(FILE_FS_DEVICE_INFORMATION{FILE_DEVICE_DISK, v->Volume->Characteristics});
    case FileFsAttributeInformation: {
        constexpr ULONG header = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
        if (length >= header) {
            auto* a = static_cast<PFILE_FS_ATTRIBUTE_INFORMATION>(out);
            a->FileSystemAttributes = v->SparseFiles ? FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                                                           FILE_PERSISTENT_ACLS | FILE_SUPPORTS_SPARSE_FILES
                                                     : FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
            a->MaximumComponentNameLength = 255;
            return named(header, v->FileSystemName, &a->FileSystemNameLength);
        }
        return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
    }
    case FileFsVolumeInformation: {
        constexpr ULONG header = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
        if (length >= header) {
            auto* info = static_cast<PFILE_FS_VOLUME_INFORMATION>(out);
            info->VolumeCreationTime = v->Created;
            info->VolumeSerialNumber = v->Serial;
            info->SupportsObjects = TRUE;
            return named(header, u"", &info->VolumeLabelLength);
        }
        return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
    }
    default: return Complete(irp, STATUS_INVALID_INFO_CLASS);
    }
}

// Directory queries: the names of a directory (with "." and ".." below the root) matching the scan's
// filter, by long or short name, with the DOS wildcards of FsRtlIsNameInExpression.
bool MatchExpression(std::u16string_view name, std::u16string_view pattern) {
    size_t n = 0, p = 0, starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            char16_t c = pattern[p];
            if (c == u'*' || c == u'<') {
                starP = p++;
                starN = n;
                continue;
            }
            if (c == u'?' || c == u'>' || RtlUpcaseUnicodeChar(c) == RtlUpcaseUnicodeChar(name[n]) ||
                (c == u'"' && name[n] == u'.')) {
                p++;
                n++;
                continue;
            }
        }
        if (starP == std::u16string_view::npos) return false;
        p = starP + 1;
        n = ++starN;
    }
    while (p < pattern.size() && (pattern[p] == u'*' || pattern[p] == u'<' || pattern[p] == u'>' || pattern[p] == u'"'))
        p++;
    return p == pattern.size();
}

bool EntryMatches(const DirectoryEntry& e, const std::u16string& filter) {
    if (filter.empty() || filter == u"*") return true;
    return MatchExpression(e.Name, filter) || (!e.ShortName.empty() && MatchExpression(e.ShortName, filter));
}

// Writes one entry of the class at out (space bytes free); returns its size, 0 when it does not fit.
ULONG WriteEntry(HostVolume* v, const DirectoryEntry& e, FILE_INFORMATION_CLASS cls, char* out, ULONG space,
                 ULONG index, bool* cut) {
    ULONG nameOffset;
    switch (cls) {
    case FileDirectoryInformation: nameOffset = offsetof(FILE_DIRECTORY_INFORMATION, FileName); break;
    case FileFullDirectoryInformation: nameOffset = offsetof(FILE_FULL_DIR_INFORMATION, FileName); break;
    case FileBothDirectoryInformation: nameOffset = offsetof(FILE_BOTH_DIR_INFORMATION, FileName); break;
    case FileIdBothDirectoryInformation: nameOffset = offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName); break;
    case FileNamesInformation: nameOffset = offsetof(FILE_NAMES_INFORMATION, FileName); break;
    default: return 0;
    }
    ULONG nameBytes = (ULONG)(e.Name.size() * sizeof(WCHAR));
    if (space < nameOffset) return 0;
    *cut = space < nameOffset + nameBytes;
    ULONG copied = *cut ? space - nameOffset : nameBytes;
    std::memset(out, 0, nameOffset);
    FileFacts f;
    Facts(v, e.HostPath, &f);
    auto common = [&](auto* d) {
        d->FileIndex = index;
        d->CreationTime.QuadPart = f.Creation;
        d->LastAccessTime.QuadPart = f.Access;
        d->LastWriteTime.QuadPart = f.Write;
        d->ChangeTime.QuadPart = f.Change;
        d->EndOfFile.QuadPart = f.Size;
        d->AllocationSize.QuadPart = f.Allocation;
        d->FileAttributes = f.Attributes;
        d->FileNameLength = nameBytes;
    };
    auto shortName = [&](auto* d) {
        d->ShortNameLength = (CCHAR)(e.ShortName.size() * sizeof(WCHAR));
        std::memcpy(d->ShortName, e.ShortName.data(), e.ShortName.size() * sizeof(WCHAR));
    };
    switch (cls) {
    case FileDirectoryInformation: common(reinterpret_cast<PFILE_DIRECTORY_INFORMATION>(out)); break;
    case FileFullDirectoryInformation: common(reinterpret_cast<PFILE_FULL_DIR_INFORMATION>(out)); break;
    case FileBothDirectoryInformation: {
        auto* d = reinterpret_cast<PFILE_BOTH_DIR_INFORMATION>(out);
        common(d);
        shortName(d);
        break;
    }
    case FileIdBothDirectoryInformation: {
        auto* d = reinterpret_cast<PFILE_ID_BOTH_DIR_INFORMATION>(out);
        common(d);
        shortName(d);
        d->FileId.QuadPart = (LONGLONG)f.Index;
        break;
    }
    default: {
        auto* d = reinterpret_cast<PFILE_NAMES_INFORMATION>(out);
        d->FileIndex = index;
        d->FileNameLength = nameBytes;
        break;
    }
    }
    std::memcpy(out + nameOffset, e.Name.data(), copied);
    return nameOffset + copied;
}

NTSTATUS QueryDirectory(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    if (stack->MinorFunction != IRP_MN_QUERY_DIRECTORY) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    HostHandle* h = HandleOf(stack->FileObject);
    if (!h || !h->Node->Directory) return Complete(irp, STATUS_INVALID_PARAMETER);
    if (!(h->Access & FILE_LIST_DIRECTORY)) return Complete(irp, STATUS_ACCESS_DENIED);
    bool restart = stack->Flags & SL_RESTART_SCAN, single = stack->Flags & SL_RETURN_SINGLE_ENTRY;
    PUNICODE_STRING filter = stack->Parameters.QueryDirectory.FileName;
    bool first = !h->Scanned || restart; // a scan's first query reports a filter that matches nothing
    if (!h->Scanned || restart) {
        h->Listing = ListDirectory(h->Node->HostPath);
        if (h->Node->HostPath != v->Root) {
            h->Listing.insert(h->Listing.begin(), {u"..", {}, h->Node->HostPath + "/.."});
            h->Listing.insert(h->Listing.begin(), {u".", {}, h->Node->HostPath});
        }
        h->Next = 0;
        h->Scanned = true;
        if (filter && filter->Length)
            h->Filter.assign(filter->Buffer, filter->Length / sizeof(WCHAR));
        else
            h->Filter = u"*";
    }
    auto* out = static_cast<char*>(BufferOf(irp));
    ULONG length = stack->Parameters.QueryDirectory.Length;
    FILE_INFORMATION_CLASS cls = stack->Parameters.QueryDirectory.FileInformationClass;
    if (cls != FileDirectoryInformation && cls != FileFullDirectoryInformation && cls != FileBothDirectoryInformation &&
        cls != FileIdBothDirectoryInformation && cls != FileNamesInformation) {
        return Complete(irp, STATUS_INVALID_INFO_CLASS);
    }
    ULONG used = 0, previous = 0;
    bool any = false;
    while (h->Next < h->Listing.size()) {
        const DirectoryEntry& e = h->Listing[h->Next];
        if (!EntryMatches(e, h->Filter)) {
            h->Next++;
            continue;
        }
        ULONG at = (used + 7) & ~7u;
        if (at > length) break;
        bool cut = false;
        ULONG size = WriteEntry(v, e, cls, out + at, length - at, (ULONG)h->Next, &cut);
        if (size == 0 || (cut && any)) {
            if (!any) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
            break;
        }
        if (any) *reinterpret_cast<ULONG*>(out + previous) = at - previous;
        previous = at;
        used = at + size;
        any = true;
        if (cut) return Complete(irp, STATUS_BUFFER_OVERFLOW, used); // the entry stays for the next query
        h->Next++;
        if (single) break;
    }
    if (!any) return Complete(irp, first && h->Filter != u"*" ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES);
    return Complete(irp, STATUS_SUCCESS, used);
}

bool IsSparse(HostVolume* v, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    std::lock_guard<std::recursive_mutex> guard(v->Lock);
    auto it = v->Attributes.find({st.st_dev, st.st_ino});
    return it != v->Attributes.end() && (it->second & FILE_ATTRIBUTE_SPARSE_FILE);
}

// FSCTL_SET_ZERO_DATA: the range (up to the end of file; the file never grows) reads as zeros afterwards.
// A sparse file gives the range's space back (a hole); any other file keeps its allocation.
NTSTATUS SetZeroData(HostVolume* v, HostHandle* h, PIRP irp, PIO_STACK_LOCATION stack) {
    if (!v->SparseFiles) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (!h || h->Node->Directory || h->Fd < 0) return Complete(irp, STATUS_INVALID_PARAMETER);
    if (!(h->Access & FILE_WRITE_DATA)) return Complete(irp, STATUS_ACCESS_DENIED);
    if (stack->Parameters.FileSystemControl.InputBufferLength < sizeof(FILE_ZERO_DATA_INFORMATION)) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    auto* range = static_cast<PFILE_ZERO_DATA_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
    int64_t from = range->FileOffset.QuadPart, to = range->BeyondFinalZero.QuadPart;
    if (from < 0 || to < from) return Complete(irp, STATUS_INVALID_PARAMETER);
    struct stat st;
    if (fstat(h->Fd, &st) != 0) return Complete(irp, StatusFromErrno(errno));
    if (to > st.st_size) to = st.st_size;
    if (from >= to) return Complete(irp, STATUS_SUCCESS);
    int mode = (IsSparse(v, h->Fd) ? FALLOC_FL_PUNCH_HOLE : FALLOC_FL_ZERO_RANGE) | FALLOC_FL_KEEP_SIZE;
    if (fallocate(h->Fd, mode, from, to - from) == 0) return Complete(irp, STATUS_SUCCESS);
    if (errno != EOPNOTSUPP) return Complete(irp, StatusFromErrno(errno));
    // A host file system without the operation: the zeros are written.
    static const char zeros[65536] = {};
    for (int64_t at = from; at < to;) {
        ssize_t n = pwrite(h->Fd, zeros, (size_t)std::min<int64_t>(sizeof(zeros), to - at), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Complete(irp, StatusFromErrno(errno));
        at += n;
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS FileSystemControl(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    if (stack->MinorFunction != IRP_MN_USER_FS_REQUEST) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    HostHandle* h = HandleOf(stack->FileObject);
    switch (stack->Parameters.FileSystemControl.FsControlCode) {
    case FSCTL_IS_VOLUME_MOUNTED: return Complete(irp, STATUS_SUCCESS);
    case FSCTL_SET_SPARSE: {
        if (!v->SparseFiles) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        if (!h || h->Node->Directory || h->Fd < 0) return Complete(irp, STATUS_INVALID_PARAMETER);
        if (!(h->Access & (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES))) return Complete(irp, STATUS_ACCESS_DENIED);
        bool sparse = true;
        if (stack->Parameters.FileSystemControl.InputBufferLength >= sizeof(FILE_SET_SPARSE_BUFFER)) {
            sparse = static_cast<PFILE_SET_SPARSE_BUFFER>(irp->AssociatedIrp.SystemBuffer)->SetSparse;
        }
        SetSparse(v, h->Fd, sparse);
        return Complete(irp, STATUS_SUCCESS);
    }
    case FSCTL_SET_ZERO_DATA: return SetZeroData(v, h, irp, stack);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS Flush(HostVolume*, PIRP irp, PIO_STACK_LOCATION stack) {
    HostHandle* h = HandleOf(stack->FileObject);
    if (h && h->Fd >= 0 && fsync(h->Fd) != 0) return Complete(irp, StatusFromErrno(errno));
    return Complete(irp, STATUS_SUCCESS);
}

// The file system's dispatch: every request on its volume devices.
NTSTATUS FileSystemDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    HostVolume* v = RoleOf(device)->Volume;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return Create(v, irp, stack);
    case IRP_MJ_CLEANUP: return Cleanup(v, irp, stack);
    case IRP_MJ_CLOSE: return Close(v, irp, stack);
    case IRP_MJ_READ: return ReadWrite(v, irp, stack, false);
    case IRP_MJ_WRITE: return ReadWrite(v, irp, stack, true);
    case IRP_MJ_QUERY_INFORMATION: return QueryInformation(v, irp, stack);
    case IRP_MJ_SET_INFORMATION: return SetInformation(v, irp, stack);
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return QueryVolume(v, irp, stack);
    case IRP_MJ_DIRECTORY_CONTROL: return QueryDirectory(v, irp, stack);
    case IRP_MJ_FILE_SYSTEM_CONTROL: return FileSystemControl(v, irp, stack);
    case IRP_MJ_FLUSH_BUFFERS: return Flush(v, irp, stack);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The volume device itself: opens of the volume (no name below it) and volume queries; host drives give
// no raw sector access.
NTSTATUS VolumeDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    HostVolume* v = RoleOf(device)->Volume;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
    case IRP_MJ_FLUSH_BUFFERS: return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return QueryVolume(v, irp, stack);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: return Complete(irp, STATUS_ACCESS_DENIED);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return RoleOf(device)->FileSystem ? FileSystemDispatch(device, irp) : VolumeDispatch(device, irp);
}

PDRIVER_OBJECT MakeDriver(const std::u16string& service, const std::u16string& objectName) {
    PDRIVER_OBJECT driver = CreateDriverObject(service);
    if (objectName != u"\\Driver\\" + service) {
        RemoveName(driver);
        InsertNamedObject(objectName, driver, true);
    }
    for (auto& f : driver->MajorFunction) f = Dispatch;
    return driver;
}

UNICODE_STRING Counted(const std::u16string& text) {
    return UNICODE_STRING{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWSTR>(text.data())};
}

void AddVolume(HostFilesState& s, Kernel& k, char letter, const std::string& root) {
    auto* v = new HostVolume;
    v->Letter = letter;
    v->Root = root;
    v->Number = (ULONG)s.Volumes.size() + 1;
    v->Serial = 0x1D4E0000u + (ULONG)(letter - 'A') * 0x101u;
    KeQuerySystemTime(&v->Created);
    std::string nameText = "\\Device\\HarddiskVolume" + std::to_string(v->Number);
    std::u16string deviceName(nameText.begin(), nameText.end());
    UNICODE_STRING name = Counted(deviceName);
    IoCreateDevice(s.VolumeDriver, sizeof(DeviceRole), &name, FILE_DEVICE_DISK, 0, FALSE, &v->Volume);
    *RoleOf(v->Volume) = DeviceRole{v, false};
    v->Volume->Flags &= ~DO_DEVICE_INITIALIZING;
    IoCreateDevice(s.FileSystemDriver, sizeof(DeviceRole), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE,
                   &v->FileSystem);
    *RoleOf(v->FileSystem) = DeviceRole{v, true};
    v->FileSystem->Flags &= ~DO_DEVICE_INITIALIZING;
    v->FileSystem->SectorSize = kBytesPerSector;
    // Mounted: the volume's VPB names the file system's device.
    v->Volume->Vpb->DeviceObject = v->FileSystem;
    v->Volume->Vpb->SerialNumber = v->Serial;
    v->Volume->Vpb->Flags |= VPB_MOUNTED;
    v->Volume->Vpb->ReferenceCount = 1;
    v->FileSystem->Vpb = v->Volume->Vpb; // cleared again before the device is deleted (the volume owns it)
    v->FileSystem->StackSize = (CHAR)(v->Volume->StackSize + 1);
    char linkText[] = "\\GLOBAL??\\C:";
    linkText[10] = letter;
    std::u16string linkName(linkText, linkText + std::strlen(linkText));
    UNICODE_STRING link = Counted(linkName);
    IoCreateSymbolicLink(&link, &name);
    if (letter == 'C') {
        std::u16string rootName = u"\\SystemRoot", target = deviceName + u"\\Windows";
        UNICODE_STRING rootLink = Counted(rootName), rootTarget = Counted(target);
        IoCreateSymbolicLink(&rootLink, &rootTarget);
    }
    s.Volumes.push_back(v);
    (void)k;
}

// The file the loader's ntdll lookups find in System32: the same headers the kernel's ntdll image has.
void WriteNtdll(const std::string& path) {
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) return;
    std::vector<char> image(4096, 0);
    MakeNtdllHeaders(image.data());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
}

} // namespace

int HostFileDescriptor(PFILE_OBJECT file) {
    if (!file || !file->Vpb || !file->Vpb->DeviceObject) return -1;
    if (file->Vpb->DeviceObject->DriverObject != State().FileSystemDriver) return -1;
    HostHandle* h = HandleOf(file);
    return h && !h->Node->Directory ? h->Fd : -1;
}

std::string HostDriveFolder(Kernel& k, char letter) {
    if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
    HostFilesState& s = State();
    if (s.Boot != k.BootNumber) return {};
    for (HostVolume* v : s.Volumes) {
        if (v->Letter == letter) return v->Root;
    }
    return {};
}

void InitHostFiles(Kernel& k) {
    HostFilesState& s = State();
    s = HostFilesState{};
    s.Boot = k.BootNumber;
    namespace fs = std::filesystem;
    fs::path drives = fs::path(k.Folder) / "drives";
    std::error_code ignored;
    for (const char* dir : {"C/Windows/System32/drivers", "C/ProgramData", "C/Users"}) {
        fs::create_directories(drives / dir, ignored);
    }
    WriteNtdll((drives / "C/Windows/System32/ntdll.dll").string());
    s.VolumeDriver = MakeDriver(u"HostVolume", u"\\Driver\\HostVolume");
    s.FileSystemDriver = MakeDriver(u"HostFs", u"\\FileSystem\\HostFs");
    for (char letter = 'A'; letter <= 'Z'; letter++) {
        fs::path folder = drives / std::string(1, letter);
        if (letter == 'C' || fs::is_directory(folder, ignored)) AddVolume(s, k, letter, folder.string());
    }
}

void StopHostFiles(Kernel& k) {
    HostFilesState& s = State();
    if (s.Boot != k.BootNumber) return;
    for (HostVolume* v : s.Volumes) {
        v->Volume->Vpb->Flags &= ~VPB_MOUNTED;
        v->Volume->Vpb->DeviceObject = nullptr;
        v->FileSystem->Vpb = nullptr;
        IoDeleteDevice(v->FileSystem);
        IoDeleteDevice(v->Volume);
        // The state of files left open goes with the volume; their file objects close through the
        // volume device, which no longer looks at it.
        for (auto& [path, node] : v->Nodes) delete node;
        delete v;
    }
    for (PDRIVER_OBJECT d : {s.VolumeDriver, s.FileSystemDriver}) {
        RemoveName(d);
        Dereference(d);
    }
    s.Volumes.clear();
    s.Boot = 0;
}

} // namespace ntos

namespace sim {
std::string HostDriveFolder(char letter) { return ntos::HostDriveFolder(ntos::K(), letter); }

bool SetHostDriveFileSystem(char letter, const std::u16string& name) {
    if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
    for (ntos::HostVolume* v : ntos::State().Volumes) {
        if (v->Letter != letter) continue;
        std::lock_guard<std::recursive_mutex> guard(v->Lock);
        v->FileSystemName = name;
        v->SparseFiles = name == u"NTFS";
        return true;
    }
    return false;
}
} // namespace sim
