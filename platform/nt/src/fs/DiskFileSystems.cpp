// The disk file systems' stand-in: "\FileSystem\Fastfat" (FAT12/16 and FAT32), "\FileSystem\exfat",
// "\FileSystem\Ntfs" and "\FileSystem\RAW" (any volume the others do not take). Each mounts on a disk whose
// boot sector, read through the disk's stack, it recognises, and serves opens of the volume itself: reads,
// writes and device controls pass to the disk, FSCTL_LOCK_VOLUME / UNLOCK / DISMOUNT / IS_VOLUME_MOUNTED,
// flush, and the volume queries (size from the boot sector, free clusters from the FAT or the allocation
// bitmap). Files and directories on the volume are not served. The stand-in caches nothing, so a flush has
// nothing to write.
//
// A dismount gives the disk a fresh VPB, so the next open mounts again, while the handles open on the old
// volume keep reaching it (and are refused with STATUS_VOLUME_DISMOUNTED) until they close; the last close
// of a dismounted volume, or of any RAW volume, deletes its device.
//
// Requests the volume passes to the disk are counted while they are under way; a dismount (by request, or
// because the disk is being deleted) first refuses new ones, then waits until those under way have come
// back from the disk, so that nothing enters the disk's driver once its owner may destroy it.
#include "BootSector.h"
#include "DiskAccess.h"
#include "VolumeFolders.h"
#include "VolumeLabel.h"
#include "ProcessorSlot.h"
#include "VolumeMount.h"

#include <ntdddisk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>

namespace ntos {
namespace {

constexpr ULONG kVpbTag = 0x20627056; // "Vpb ", as the I/O manager's own

struct FileSystemTraits {
    const char16_t* Driver;
    bool (*Takes)(FileSystemKind kind);
    ULONG Attributes; // FileFsAttributeInformation
};

const FileSystemTraits kFileSystems[] = {
    {u"\\FileSystem\\Fastfat",
     [](FileSystemKind k) {
         return k == FileSystemKind::Fat12 || k == FileSystemKind::Fat16 || k == FileSystemKind::Fat32;
     },
     FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK},
    {u"\\FileSystem\\exfat", [](FileSystemKind k) { return k == FileSystemKind::ExFat; },
     FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK},
    {u"\\FileSystem\\Ntfs", [](FileSystemKind k) { return k == FileSystemKind::Ntfs; },
     FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
         FILE_FILE_COMPRESSION | FILE_VOLUME_QUOTAS | FILE_SUPPORTS_SPARSE_FILES | FILE_SUPPORTS_REPARSE_POINTS},
    {u"\\FileSystem\\RAW", [](FileSystemKind) { return true; }, 0},
};
const FileSystemTraits* const kRaw = &kFileSystems[3];

constexpr unsigned kPassSlots = 16;
struct alignas(64) PassSlot {
    std::atomic<uint64_t> Count{0};
};

// One mounted volume: the file system's volume device and what it knows of the disk.
struct MountedVolume {
    const FileSystemTraits* Traits = nullptr;
    BootSectorFacts Facts;
    PDEVICE_OBJECT Device = nullptr; // the volume device
    PDEVICE_OBJECT Disk = nullptr;   // the VPB's real device, referenced
    PDEVICE_OBJECT Target = nullptr; // the top of the disk's stack at mount, referenced
    PVPB Vpb = nullptr;
    bool OwnsVpb = false; // the disk was given a fresh VPB at dismount; this one goes with the volume
    std::mutex Lock;
    ULONG Opens = 0;      // file objects not yet closed: a lock needs to be the only one
    SHARE_ACCESS Share{}; // of the opens not yet cleaned up
    PFILE_OBJECT LockedBy = nullptr;
    std::atomic<bool> Dismounted{false}; // set under Lock; read without it by DiskPass
    bool Deleting = false;               // whoever sets it (under Lock) deletes the volume's device
    // Requests passed to the disk and not yet back, counted per processor so that concurrent requests do
    // not share a cache line, and the dismounts waiting for them to be (no new request goes down while one
    // waits). Passes count without Lock; a dismount waits under it.
    PassSlot InFlight[kPassSlots];
    alignas(64) std::atomic<ULONG> Dismounting{0};
    std::condition_variable Drained;
    // The folders on the volume (none for RAW), used under FolderLock by requests holding a DiskPass, so a
    // dismount finds none under way. FoldersLocked (set with LockedBy) turns folder requests away, so that
    // nothing is held in memory for a volume its locker rewrites.
    std::unique_ptr<VolumeFolders> Folders;
    std::mutex FolderLock;
    std::atomic<bool> FoldersLocked{false};
    // Set by the first write passed to the disk through an open of the volume: from then on the free space
    // is counted on the disk at each query, since such a write may change the allocation behind the folders.
    std::atomic<bool> WrittenBelow{false};
    std::map<std::u16string, SHARE_ACCESS> FolderShares; // of the folder opens not yet cleaned up, under Lock

    uint64_t PassesInFlight() const {
        uint64_t sum = 0;
        for (const PassSlot& slot : InFlight) sum += slot.Count.load();
        return sum;
    }
};

// Holds the right to send requests to the volume's disk; refused once a dismount began.
// Without the volume's Lock: the pass counts itself in before it looks for a dismount, and a dismount
// announces itself before it looks at the count (both sequentially consistent), so either the pass sees
// the dismount and leaves, or the dismount sees the pass and waits for it. The last pass out of a
// dismount's way wakes it under Lock, so the wake-up cannot fall between its test and its wait.
class DiskPass {
public:
    explicit DiskPass(MountedVolume* v) : v_(v) {
        slot_ = &v->InFlight[CurrentProcessorSlot(kPassSlots)];
        slot_->Count.fetch_add(1);
        entered_ = !v->Dismounting.load() && !v->Dismounted.load();
        if (!entered_) Leave();
    }
    ~DiskPass() {
        if (entered_) Leave();
    }
    DiskPass(const DiskPass&) = delete;
    DiskPass& operator=(const DiskPass&) = delete;
    bool Entered() const { return entered_; }

private:
    // The pass leaves the slot it came in by, so no slot falls below 0 and the sum is not 0 while a pass
    // is out. A waiting dismount rechecks the sum at each wake-up.
    void Leave() {
        slot_->Count.fetch_sub(1);
        if (!v_->Dismounting.load()) return;
        std::lock_guard<std::mutex> guard(v_->Lock);
        v_->Drained.notify_all();
    }

    MountedVolume* v_;
    PassSlot* slot_;
    bool entered_ = false;
};

// One open of the volume, or of a folder on it (FsContext2).
struct VolumeOpen {
    ACCESS_MASK Access;
    ULONG Share;
    bool CleanedUp = false;
    bool Folder = false;
    FolderPath Path;
    std::u16string Key; // the path upcased, for the folder's share access
};

struct DeviceRole {
    const FileSystemTraits* Traits;
    MountedVolume* Volume; // NULL for a file system's control device
};

// Volumes whose devices are deleted stay allocated until power-off: a late request on a device that was
// referenced before its volume went finds it marked, never freed.

} // namespace

// The machine's file systems (Kernel::DiskFileSystems).
struct FileSystemsState {
    std::mutex Lock;
    std::vector<PDRIVER_OBJECT> Drivers;
    std::vector<PDEVICE_OBJECT> ControlDevices;
    std::vector<MountedVolume*> Volumes;
    std::vector<MountedVolume*> Retired;
};

namespace {

FileSystemsState& State() { return *K().DiskFileSystems; }

DeviceRole* RoleOf(PDEVICE_OBJECT device) { return static_cast<DeviceRole*>(device->DeviceExtension); }

ULONG SectorSizeOf(PDEVICE_OBJECT target) { return DiskAccess(target).SectorSize(); }

NTSTATUS ReadRange(PDEVICE_OBJECT target, ULONGLONG offset, ULONGLONG length, std::vector<uint8_t>* out) {
    return DiskAccess(target).Read(offset, (size_t)length, out);
}

ULONGLONG CountFreeClusters(MountedVolume* v);

// Free clusters: the count the folders keep, while nothing else has written the disk; else counted on it.
ULONGLONG FreeClusters(MountedVolume* v) {
    if (v->Folders && !v->WrittenBelow) {
        std::lock_guard<std::mutex> guard(v->FolderLock);
        ULONGLONG free;
        if (!v->FoldersLocked && !v->WrittenBelow && v->Folders->FreeClusters(&free)) return free;
    }
    return CountFreeClusters(v);
}

// Free clusters, read from the disk: the first FAT, or exFAT's allocation bitmap (found in the root
// directory's first cluster), NTFS's $Bitmap (MFT record 6).
ULONGLONG CountFreeClusters(MountedVolume* v) {
    const BootSectorFacts& f = v->Facts;
    std::vector<uint8_t> data;
    switch (f.Kind) {
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32: {
        ULONG bits = f.Kind == FileSystemKind::Fat12 ? 12 : f.Kind == FileSystemKind::Fat16 ? 16 : 32;
        ULONGLONG bytes = std::min<ULONGLONG>(f.FatBytes, ((f.TotalClusters + 2) * bits + 7) / 8);
        if (!NT_SUCCESS(ReadRange(v->Target, f.FatOffset, bytes, &data))) return 0;
        return CountFreeFatEntries(data.data(), data.size(), bits, f.TotalClusters);
    }
    case FileSystemKind::ExFat: {
        ULONGLONG cluster = (ULONGLONG)f.BytesPerSector * f.SectorsPerCluster;
        auto clusterOffset = [&](ULONG n) { return f.ClusterHeapOffset + (ULONGLONG)(n - 2) * cluster; };
        if (f.RootDirectoryCluster < 2 ||
            !NT_SUCCESS(ReadRange(v->Target, clusterOffset(f.RootDirectoryCluster), cluster, &data)))
            return 0;
        for (size_t at = 0; at + 32 <= data.size(); at += 32) {
            if (data[at] == 0) break;
            if (data[at] != 0x81) continue; // the allocation bitmap's entry
            ULONG first;
            ULONGLONG length;
            std::memcpy(&first, &data[at + 20], 4);
            std::memcpy(&length, &data[at + 24], 8);
            std::vector<uint8_t> bitmap;
            if (first < 2 || !NT_SUCCESS(ReadRange(v->Target, clusterOffset(first), length, &bitmap))) return 0;
            return CountFreeBitmapClusters(bitmap.data(), bitmap.size(), f.TotalClusters);
        }
        return 0;
    }
    case FileSystemKind::Ntfs: {
        ULONGLONG cluster = (ULONGLONG)f.BytesPerSector * f.SectorsPerCluster;
        std::vector<ClusterRun> runs;
        if (!f.MftRecordSize ||
            !NT_SUCCESS(ReadRange(v->Target, f.MftOffset + 6ull * f.MftRecordSize, f.MftRecordSize, &data)) ||
            !ReadNtfsDataRuns(data.data(), data.size(), f.BytesPerSector, &runs)) {
            return 0;
        }
        std::vector<uint8_t> bitmap, piece;
        ULONGLONG needed = (f.TotalClusters + 7) / 8;
        for (const ClusterRun& run : runs) {
            if (bitmap.size() >= needed) break;
            ULONGLONG bytes = std::min(run.Count * cluster, needed - bitmap.size());
            if (!NT_SUCCESS(ReadRange(v->Target, run.First * cluster, bytes, &piece))) return 0;
            bitmap.insert(bitmap.end(), piece.begin(), piece.end());
        }
        return CountFreeBitmapClusters(bitmap.data(), bitmap.size(), f.TotalClusters);
    }
    default: return 0;
    }
}

// Deletes the device of a dismounted volume that no file object refers to any more (Deleting is set).
void DeleteVolume(MountedVolume* v) {
    {
        FileSystemsState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        s.Volumes.erase(std::remove(s.Volumes.begin(), s.Volumes.end(), v), s.Volumes.end());
        s.Retired.push_back(v);
    }
    PDEVICE_OBJECT device = v->Device;
    device->Vpb = nullptr; // the VPB is the disk's, or freed here
    if (v->OwnsVpb) ExFreePoolWithTag(v->Vpb, kVpbTag);
    v->Vpb = nullptr;
    if (v->Folders) {
        std::lock_guard<std::mutex> folders(v->FolderLock);
        v->Folders->Abandon();
    }
    Dereference(v->Target);
    Dereference(v->Disk);
    IoDeleteDevice(device);
}

// Takes the volume out of its disk's VPB. With handles still open the disk gets a fresh VPB and this one
// stays with the volume's file objects; without any, the disk's VPB is simply emptied.
NTSTATUS Dismount(MountedVolume* v, bool keepVpb) {
    PVPB fresh = nullptr;
    if (keepVpb) {
        fresh = static_cast<PVPB>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(VPB), kVpbTag));
        if (!fresh) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(fresh, 0, sizeof(VPB));
        fresh->Type = 10;
        fresh->Size = sizeof(VPB);
        fresh->RealDevice = v->Disk;
    }
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    v->Vpb->Flags &= ~(VPB_MOUNTED | VPB_LOCKED);
    if (fresh) {
        v->Disk->Vpb = fresh;
        v->OwnsVpb = true;
    } else {
        v->Vpb->DeviceObject = nullptr;
    }
    IoReleaseVpbSpinLock(irql);
    v->Dismounted = true;
    return STATUS_SUCCESS;
}

// RAW's way out of a volume (under the volume's Lock, with no open left): the volume is left unless a create
// is on its way to it, which the I/O manager counts on the volume device from its look at the VPB until the
// create is answered (ownCreates: those of the caller's own). Checked and done under the VPB lock, so that
// an open either sees the volume gone and mounts afresh, or is seen and keeps it. Returns whether it left.
bool LeaveIfIdle(MountedVolume* v, LONG ownCreates) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    bool idle = v->Device->ReferenceCount <= ownCreates;
    if (idle) {
        v->Vpb->Flags &= ~(VPB_MOUNTED | VPB_LOCKED);
        v->Vpb->DeviceObject = nullptr;
    }
    IoReleaseVpbSpinLock(irql);
    if (idle) v->Dismounted = true;
    return idle;
}

// The first step of a dismount, under the volume's Lock (held by guard, released while waiting): new
// requests to the disk are refused from here until the barrier goes, those under way are waited for. The
// caller dismounts (unless another dismount finished meanwhile) while it holds the barrier, since passes
// enter without the lock.
class PassBarrier {
public:
    PassBarrier(MountedVolume* v, std::unique_lock<std::mutex>& guard) : v_(v) {
        v->Dismounting++;
        v->Drained.wait(guard, [v] { return v->PassesInFlight() == 0; });
    }
    ~PassBarrier() { v_->Dismounting--; }
    PassBarrier(const PassBarrier&) = delete;
    PassBarrier& operator=(const PassBarrier&) = delete;

private:
    MountedVolume* v_;
};

std::unique_ptr<VolumeFolders> MakeFolders(DiskAccess disk, const BootSectorFacts& facts) {
    switch (facts.Kind) {
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32: return MakeFatFolders(disk, facts);
    case FileSystemKind::ExFat: return MakeExFatFolders(disk, facts);
    case FileSystemKind::Ntfs: return MakeNtfsFolders(disk, facts);
    default: return nullptr;
    }
}

// Writes out and lets go of what the volume's folders hold in memory.
NTSTATUS FlushFolders(MountedVolume* v) {
    if (!v->Folders) return STATUS_SUCCESS;
    std::lock_guard<std::mutex> guard(v->FolderLock);
    return v->Folders->Flush();
}

// Mount: the file system takes the disk when it recognises the boot sector.
NTSTATUS Mount(const FileSystemTraits* traits, PDRIVER_OBJECT driver, PIRP irp, PIO_STACK_LOCATION stack) {
    PVPB vpb = stack->Parameters.MountVolume.Vpb;
    PDEVICE_OBJECT target = stack->Parameters.MountVolume.DeviceObject;
    std::vector<uint8_t> sector;
    NTSTATUS status = DiskAccess(target).Read(0, SectorSizeOf(target), &sector);
    BootSectorFacts facts;
    if (NT_SUCCESS(status))
        facts = ReadBootSector(sector.data(), sector.size());
    else if (traits != kRaw)
        return CompleteIrp(irp, STATUS_UNRECOGNIZED_VOLUME);
    if (!traits->Takes(facts.Kind)) return CompleteIrp(irp, STATUS_UNRECOGNIZED_VOLUME);

    PDEVICE_OBJECT device;
    status = IoCreateDevice(driver, sizeof(DeviceRole), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
    auto* v = new MountedVolume;
    v->Traits = traits;
    v->Facts = facts;
    if (traits == kRaw) v->Facts = BootSectorFacts{};
    v->Device = device;
    v->Disk = vpb->RealDevice;
    Reference(v->Disk);
    v->Target = target;
    Reference(target);
    v->Vpb = vpb;
    if (traits != kRaw) v->Folders = MakeFolders(DiskAccess(target), v->Facts);
    *RoleOf(device) = DeviceRole{traits, v};
    device->StackSize = (CHAR)(target->StackSize + 1);
    device->SectorSize = (USHORT)SectorSizeOf(target);
    device->Flags |= target->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO);
    device->Vpb = vpb;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        FileSystemsState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        s.Volumes.push_back(v);
    }
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    vpb->DeviceObject = device;
    vpb->SerialNumber = v->Facts.SerialNumber;
    vpb->VolumeLabelLength = 0;
    IoReleaseVpbSpinLock(irql);
    return CompleteIrp(irp, STATUS_SUCCESS);
}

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

// The facts of a folder open, read again from the disk.
NTSTATUS FindOpened(MountedVolume* v, const VolumeOpen* open, FolderFacts* facts) {
    DiskPass pass(v);
    if (!pass.Entered()) return STATUS_VOLUME_DISMOUNTED;
    std::lock_guard<std::mutex> guard(v->FolderLock);
    if (v->FoldersLocked) return STATUS_ACCESS_DENIED;
    NTSTATUS status = v->Folders->Find(open->Path, facts);
    return NT_SUCCESS(status) ? status : STATUS_FILE_INVALID; // gone from under its open
}

NTSTATUS QueryInformation(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    auto* open = static_cast<VolumeOpen*>(stack->FileObject->FsContext2);
    if (!open || !open->Folder) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    FolderFacts facts;
    NTSTATUS status = FindOpened(v, open, &facts);
    if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
    ULONG length = stack->Parameters.QueryFile.Length;
    PVOID out = irp->AssociatedIrp.SystemBuffer;
    auto fixed = [&](const auto& record) {
        if (length < sizeof(record)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        std::memcpy(out, &record, sizeof(record));
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(record));
    };
    LARGE_INTEGER allocation, end;
    allocation.QuadPart = (LONGLONG)facts.AllocationSize;
    end.QuadPart = (LONGLONG)facts.EndOfFile;
    switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation:
        return fixed(FILE_BASIC_INFORMATION{facts.CreationTime, facts.LastAccessTime, facts.LastWriteTime,
                                            facts.ChangeTime, facts.Attributes});
    case FileStandardInformation: return fixed(FILE_STANDARD_INFORMATION{allocation, end, 1, FALSE, facts.Directory});
    case FileAttributeTagInformation: return fixed(FILE_ATTRIBUTE_TAG_INFORMATION{facts.Attributes, 0});
    case FileNetworkOpenInformation:
        return fixed(FILE_NETWORK_OPEN_INFORMATION{facts.CreationTime, facts.LastAccessTime, facts.LastWriteTime,
                                                   facts.ChangeTime, allocation, end, facts.Attributes});
    default: return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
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

NTSTATUS QueryVolume(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    // Sizes and free space are read from the disk.
    DiskPass pass(v);
    if (!pass.Entered()) return CompleteIrp(irp, STATUS_VOLUME_DISMOUNTED);
    ULONG length = stack->Parameters.QueryVolume.Length;
    PVOID out = irp->AssociatedIrp.SystemBuffer;
    const BootSectorFacts& f = v->Facts;
    auto fixed = [&](const auto& record) {
        if (length < sizeof(record)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        std::memcpy(out, &record, sizeof(record));
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(record));
    };
    // Allocation units: clusters of the file system; RAW counts sectors of the whole disk.
    ULONG bytesPerSector = f.BytesPerSector ? f.BytesPerSector : SectorSizeOf(v->Target);
    ULONG sectorsPerUnit = f.SectorsPerCluster ? f.SectorsPerCluster : 1;
    auto units = [&](ULONGLONG* total, ULONGLONG* free) {
        *total = v->Traits == kRaw ? DiskAccess(v->Target).Length() / bytesPerSector : f.TotalClusters;
        *free = v->Traits == kRaw ? 0 : FreeClusters(v);
    };
    switch (stack->Parameters.QueryVolume.FsInformationClass) {
    case FileFsSizeInformation: {
        FILE_FS_SIZE_INFORMATION s{};
        ULONGLONG total, free;
        units(&total, &free);
        s.TotalAllocationUnits.QuadPart = (LONGLONG)total;
        s.AvailableAllocationUnits.QuadPart = (LONGLONG)free;
        s.SectorsPerAllocationUnit = sectorsPerUnit;
        s.BytesPerSector = bytesPerSector;
        return fixed(s);
    }
    case FileFsFullSizeInformation: {
        FILE_FS_FULL_SIZE_INFORMATION s{};
        ULONGLONG total, free;
        units(&total, &free);
        s.TotalAllocationUnits.QuadPart = (LONGLONG)total;
        s.CallerAvailableAllocationUnits.QuadPart = s.ActualAvailableAllocationUnits.QuadPart = (LONGLONG)free;
        s.SectorsPerAllocationUnit = sectorsPerUnit;
        s.BytesPerSector = bytesPerSector;
        return fixed(s);
    }
    case FileFsDeviceInformation:
        return fixed(FILE_FS_DEVICE_INFORMATION{FILE_DEVICE_DISK, v->Disk->Characteristics | FILE_DEVICE_IS_MOUNTED});
    case FileFsAttributeInformation: {
        constexpr ULONG header = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
        if (length < header) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        auto* a = static_cast<PFILE_FS_ATTRIBUTE_INFORMATION>(out);
        a->FileSystemAttributes = v->Traits->Attributes;
        a->MaximumComponentNameLength = v->Traits == kRaw ? 0 : 255;
        std::u16string name = FileSystemName(v->Traits == kRaw ? FileSystemKind::Unknown : f.Kind);
        ULONG bytes = (ULONG)(name.size() * sizeof(WCHAR)), copied = std::min(bytes, length - header);
        a->FileSystemNameLength = copied;
        std::memcpy(a->FileSystemName, name.data(), copied);
        return CompleteIrp(irp, copied < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, header + copied);
    }
    case FileFsVolumeInformation: {
        constexpr ULONG header = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
        if (length < header) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        std::u16string label;
        NTSTATUS status = ReadVolumeLabel(DiskAccess(v->Target), f, &label);
        if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
        auto* info = static_cast<PFILE_FS_VOLUME_INFORMATION>(out);
        std::memset(info, 0, header);
        info->VolumeSerialNumber = f.SerialNumber;
        info->SupportsObjects = v->Facts.Kind == FileSystemKind::Ntfs;
        ULONG bytes = (ULONG)(label.size() * sizeof(WCHAR)), copied = std::min(bytes, length - header);
        info->VolumeLabelLength = copied;
        std::memcpy(info->VolumeLabel, label.data(), copied);
        return CompleteIrp(irp, copied < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, header + copied);
    }
    default: return CompleteIrp(irp, STATUS_INVALID_INFO_CLASS);
    }
}

NTSTATUS Flush(MountedVolume* v, PIRP irp) {
    DiskPass pass(v);
    if (!pass.Entered()) return CompleteIrp(irp, STATUS_VOLUME_DISMOUNTED);
    return CompleteIrp(irp, FlushFolders(v));
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DeviceRole* role = RoleOf(device);
    MountedVolume* v = role->Volume;
    if (!v) {
        // A control device: mount requests only.
        if (stack->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && stack->MinorFunction == IRP_MN_MOUNT_VOLUME) {
            return Mount(role->Traits, device->DriverObject, irp, stack);
        }
        return CompleteIrp(irp, stack->MajorFunction == IRP_MJ_CREATE || stack->MajorFunction == IRP_MJ_CLEANUP ||
                                        stack->MajorFunction == IRP_MJ_CLOSE
                                    ? STATUS_SUCCESS
                                    : STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return Create(v, irp, stack);
    case IRP_MJ_CLEANUP: return Cleanup(v, irp, stack);
    case IRP_MJ_CLOSE: return Close(v, irp, stack);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_DEVICE_CONTROL: {
        auto* open = static_cast<VolumeOpen*>(stack->FileObject ? stack->FileObject->FsContext2 : nullptr);
        if (open && open->Folder) return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST); // folders have no data
        return PassDown(v, irp);
    }
    case IRP_MJ_QUERY_INFORMATION: return QueryInformation(v, irp, stack);
    case IRP_MJ_FILE_SYSTEM_CONTROL: return FileSystemControl(v, irp, stack);
    case IRP_MJ_QUERY_VOLUME_INFORMATION: return QueryVolume(v, irp, stack);
    case IRP_MJ_FLUSH_BUFFERS: return Flush(v, irp);
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace

void InitDiskFileSystems(Kernel& k) {
    k.DiskFileSystems = new FileSystemsState;
    FileSystemsState& s = *k.DiskFileSystems;
    for (const FileSystemTraits& traits : kFileSystems) {
        std::u16string objectName = traits.Driver;
        std::u16string service = objectName.substr(objectName.rfind(u'\\') + 1);
        PDRIVER_OBJECT driver = CreateDriverObject(service);
        RemoveName(driver);
        InsertNamedObject(objectName, driver, true);
        for (auto& f : driver->MajorFunction) f = Dispatch;
        PDEVICE_OBJECT control;
        IoCreateDevice(driver, sizeof(DeviceRole), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &control);
        *RoleOf(control) = DeviceRole{&traits, nullptr};
        control->Flags &= ~DO_DEVICE_INITIALIZING;
        if (&traits == kRaw) control->Flags |= DO_LOW_PRIORITY_FILESYSTEM;
        IoRegisterFileSystem(control);
        s.Drivers.push_back(driver);
        s.ControlDevices.push_back(control);
    }
}

void StopDiskFileSystems(Kernel& k) {
    if (!k.DiskFileSystems) return;
    FileSystemsState& s = *k.DiskFileSystems;
    // Volumes still mounted go with the machine; their disks' VPBs are emptied first.
    std::vector<MountedVolume*> volumes;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        volumes = s.Volumes;
    }
    for (MountedVolume* v : volumes) {
        if (!v->Dismounted) Dismount(v, false);
        DeleteVolume(v);
    }
    for (MountedVolume* v : s.Retired) delete v;
    s.Retired.clear();
    for (PDEVICE_OBJECT control : s.ControlDevices) {
        IoUnregisterFileSystem(control);
        IoDeleteDevice(control);
    }
    for (PDRIVER_OBJECT d : s.Drivers) {
        RemoveName(d);
        Dereference(d);
    }
    s.ControlDevices.clear();
    s.Drivers.clear();
}

void DiskDeviceDeleted(PDEVICE_OBJECT device) {
    if (!IsMountableDevice(device) || !K().DiskFileSystems) return; // none before they are set up at boot
    FileSystemsState& s = State();
    std::vector<MountedVolume*> mounted;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        for (MountedVolume* v : s.Volumes)
            if (v->Disk == device) mounted.push_back(v);
    }
    // A volume deleted meanwhile is retired, not freed. The wait for requests under way is made without the
    // state's lock, which their completion may need.
    for (MountedVolume* v : mounted) {
        bool unused = false;
        {
            std::unique_lock<std::mutex> guard(v->Lock);
            // An earlier mount, or dismounted meanwhile: its last close deletes it.
            if (v->Dismounted) continue;
            PassBarrier barrier(v, guard);
            if (v->Dismounted) continue;
            if (v->Folders) {
                std::lock_guard<std::mutex> folders(v->FolderLock);
                v->Folders->Abandon(); // the disk is going: nothing more is written to it
            }
            // Open handles keep the volume (their requests are refused) until they close.
            bool keep = v->Opens != 0;
            if (!NT_SUCCESS(Dismount(v, keep))) Dismount(v, false);
            if (!keep && !v->Deleting) {
                v->Deleting = true;
                unused = true;
            }
        }
        if (unused) DeleteVolume(v);
    }
}

} // namespace ntos
