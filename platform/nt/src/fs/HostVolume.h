// The host-file system's parts shared by its files: the volumes, the open files and file objects, the
// per-machine state, and the helpers of names, facts and requests.
#pragma once

#include "HostFiles.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>

namespace ntos {
namespace hostfs {

constexpr ULONG kBytesPerSector = 512;

// One open host file or directory; shared by every file object open on it.
struct HostNode {
    std::string HostPath;
    bool Directory = false;
    SHARE_ACCESS Share{}; // of the file objects with share access recorded (until cleanup)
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
    // The directory scan, below: a handle without synchronous I/O may have two queries under way at once.
    std::mutex ScanLock;
    bool Scanned = false;
    std::vector<DirectoryEntry> Listing;
    size_t Next = 0;
    std::u16string Filter;
};

// The security descriptor kept for a file or folder created through the file system, with the host file's
// inode number and birth time: a record whose file has been replaced behind the machine's back is not that
// file's.
struct StoredSecurity {
    uint64_t Index = 0;
    uint64_t Born = 0;               // nanoseconds; 0 where the host keeps no birth time
    std::vector<uint8_t> Descriptor; // self-relative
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
    // Descriptors of files and folders, by host path below the root (HostFileSecurity.cpp), kept in
    // SecurityFile across boots.
    std::map<std::string, StoredSecurity> Security;
    std::string SecurityFile;
    // The file system the drive presents: NTFS, or FAT and exFAT, which have no sparse files and refuse
    // FSCTL_SET_SPARSE and FSCTL_SET_ZERO_DATA.
    std::u16string FileSystemName = u"NTFS";
    bool SparseFiles = true;
};

struct DeviceRole {
    HostVolume* Volume;
    bool FileSystem;
};

// The machine's host drives (Kernel::HostFiles).
struct HostFilesState {
    PDRIVER_OBJECT VolumeDriver = nullptr;
    PDRIVER_OBJECT FileSystemDriver = nullptr;
    std::vector<HostVolume*> Volumes;
    // Injected write failures: the write with this number (counted from 1 when armed; 0: none) fails.
    std::atomic<uint64_t> WritesCounted{0};
    std::atomic<uint64_t> FailingWrite{0};
    std::atomic<NTSTATUS> FailingWriteStatus{0};
};

HostFilesState& State();
inline HostHandle* HandleOf(PFILE_OBJECT file) { return static_cast<HostHandle*>(file->FsContext2); }
DeviceRole* RoleOf(PDEVICE_OBJECT device);

// Names (HostNames.cpp): host names are UTF-8; Windows names are case-insensitive, with generated 8.3 names.
std::vector<DirectoryEntry> ListDirectory(const std::string& hostPath);

struct Resolved {
    std::string ParentHost;  // the host directory that holds the last component
    std::u16string Leaf;     // the last component as named (or the existing entry's long name)
    std::string HostPath;    // the host path of the last component (existing or to create)
    std::u16string LongPath; // from the volume root, long names
    bool Exists = false;
};

// Resolves a path below the volume root; the parent directories must exist.
NTSTATUS Resolve(HostVolume* v, std::u16string_view path, Resolved* r);

// File facts and information (HostFileInformation.cpp).
int64_t WindowsTime(const struct timespec& t);
struct timespec HostTime(int64_t windows);

struct FileFacts {
    bool Directory = false;
    int64_t Creation = 0, Access = 0, Write = 0, Change = 0;
    int64_t Size = 0, Allocation = 0;
    ULONG Links = 1;
    uint64_t Index = 0;
    ULONG Attributes = 0;
};

bool Facts(HostVolume* v, const std::string& hostPath, FileFacts* f);
// Attributes a caller sets are kept per host file (bit 31 records "archive cleared").
void StoreAttributes(HostVolume* v, int fd, const std::string& hostPath, ULONG attributes);
void SetSparse(HostVolume* v, int fd, bool sparse);
NTSTATUS QueryInformation(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS SetInformation(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack);

// Create, cleanup and close (HostCreate.cpp).
bool DirectoryEmpty(const std::string& hostPath);
NTSTATUS Create(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack);
void DeleteNode(HostNode* node);
NTSTATUS Cleanup(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS Close(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack);

// Reads, writes and flushes (HostReadWrite.cpp).
// The caller's buffer of a read, write or query.
PVOID BufferOf(PIRP irp);
NTSTATUS ReadWrite(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack, bool write);
NTSTATUS Flush(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack);

NTSTATUS QueryVolume(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack);       // HostVolumeInformation.cpp
NTSTATUS QueryDirectory(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack);    // HostDirectory.cpp
bool IsSparse(HostVolume* v, int fd);                                          // HostControl.cpp
NTSTATUS FileSystemControl(HostVolume* v, PIRP irp, PIO_STACK_LOCATION stack); // HostControl.cpp

// Security of files and folders (HostFileSecurity.cpp). A file or folder without a record takes its
// descriptor from its folder as one the system made would (owned by SYSTEM); the folders a fresh
// installation sets up have their own.
void LoadSecurity(HostVolume* v, const std::string& file);
// The checks of a user-mode (or forced) create: an existing file against its descriptor (DELETE may come
// from FILE_DELETE_CHILD on its folder, FILE_READ_ATTRIBUTES from FILE_LIST_DIRECTORY), with the rights
// its disposition needs (overwrite: FILE_WRITE_DATA, supersede: DELETE); a new one against its folder's
// FILE_ADD_FILE or FILE_ADD_SUBDIRECTORY.
NTSTATUS CheckCreateAccess(HostVolume* v, const Resolved& r, ACCESS_MASK access, ULONG disposition, bool directory);
// A rename's target: its folder must let the caller add the file, and a target replaced must let the
// caller delete it.
NTSTATUS CheckRenameAccess(HostVolume* v, const Resolved& target, bool directory, bool replace);
// A file or folder just made by the calling thread: owned by its token's default owner, its DACL inherited
// from its folder.
void RecordCreated(HostVolume* v, const std::string& hostPath, bool directory);
// The descriptor a host path has now.
std::vector<uint8_t> HostDescriptor(HostVolume* v, const std::string& hostPath);
// A deleted file or folder; a moved one (a folder with what it holds), which keeps the descriptor it had
// before the move (taken with HostDescriptor).
void ForgetSecurity(HostVolume* v, const std::string& hostPath);
void MoveSecurity(HostVolume* v, const std::string& from, const std::string& to, const std::vector<uint8_t>& kept);

// Requests (HostFiles.cpp).
NTSTATUS StatusFromErrno(int error);

} // namespace hostfs
} // namespace ntos
