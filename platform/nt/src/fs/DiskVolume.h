// The disk file systems' parts shared by their files: the file systems' traits, the mounted volumes and
// their opens, the passes of requests to a volume's disk and the barrier a dismount raises against them, the
// per-machine state, and the requests each file serves.
#pragma once

#include "BootSector.h"
#include "DiskAccess.h"
#include "ProcessorSlot.h"
#include "VolumeFolders.h"
#include "VolumeMount.h"

#include <atomic>
#include <condition_variable>
#include <map>

namespace ntos {

struct FileSystemsState;

namespace diskfs {

constexpr ULONG kVpbTag = 0x20627056; // "Vpb ", as the I/O manager's own

struct FileSystemTraits {
    const char16_t* Driver;
    bool (*Takes)(FileSystemKind kind);
    ULONG Attributes; // FileFsAttributeInformation
};

// RAW, the file system of any volume the others do not take.
extern const FileSystemTraits* const kRaw;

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

// The machine's file systems.
FileSystemsState& State();
ULONG SectorSizeOf(PDEVICE_OBJECT target);

// The volume's way out (DiskFileSystems.cpp): its device deleted, taken out of its disk's VPB, left by RAW.
void DeleteVolume(MountedVolume* v);
NTSTATUS Dismount(MountedVolume* v, bool keepVpb);
bool LeaveIfIdle(MountedVolume* v, LONG ownCreates);

// Opens and their ends (DiskCreate.cpp).
NTSTATUS Create(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS Cleanup(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS Close(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack);

// File-system controls, passes to the disk and flushes (DiskControl.cpp).
NTSTATUS PassDown(MountedVolume* v, PIRP irp);
NTSTATUS FileSystemControl(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS Flush(MountedVolume* v, PIRP irp);

// Queries of the volume and of its folders (DiskVolumeInformation.cpp).
NTSTATUS FindOpened(MountedVolume* v, const VolumeOpen* open, FolderFacts* facts);
NTSTATUS QueryInformation(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack);
NTSTATUS QueryVolume(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack);

} // namespace diskfs

// The machine's file systems (Kernel::DiskFileSystems).
struct FileSystemsState {
    std::mutex Lock;
    std::vector<PDRIVER_OBJECT> Drivers;
    std::vector<PDEVICE_OBJECT> ControlDevices;
    std::vector<diskfs::MountedVolume*> Volumes;
    std::vector<diskfs::MountedVolume*> Retired;
};

} // namespace ntos
