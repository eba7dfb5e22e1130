// The machine's storage stack for disks that speak SCSI: the disk class driver "\Driver\disk" (an FDO on
// each disk PDO whose compatible ids name "GenDisk"), its partition manager, and the partition volumes of
// "\Driver\volmgr" that file systems mount and the mount manager gives letters.
#pragma once

#include "Io.h"
#include "Kernel.h"

#include <ntdddisk.h>
#include <ntddk.h>
#include <ntddstor.h>
#include <nt/pnp.h>
#include <scsi.h>

#include <atomic>
#include <set>

namespace ntos::storage {

// Requests in flight on a device, and its removal: once closed, no request enters, and the closer waits
// for those inside (the pattern of a remove lock).
struct RequestGate {
    volatile LONG Count; // 1 for the owner while open, plus one per request inside
    volatile LONG Closed;
    KEVENT Drained;
};
void InitGate(RequestGate* gate);
bool EnterGate(RequestGate* gate);
void LeaveGate(RequestGate* gate);
void CloseGateAndWait(RequestGate* gate);

constexpr ULONG kMaxPartitions = 128;
constexpr ULONG kDiskKind = 0x6B736944;   // "Disk"
constexpr ULONG kVolumeKind = 0x6D6C6F56; // "Volm"
constexpr ULONG kStorageTag = 0x6B734944; // "DIsk"

// A partition the partition manager numbered, and its volume.
struct PartitionRecord {
    LONGLONG Offset;
    LONGLONG Length;
    ULONG Number;
    PDEVICE_OBJECT Volume; // null for a partition that gets none (of a dynamic disk, reserved)
};

// The disk class driver's FDO.
struct DiskExtension {
    ULONG Kind;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower; // what the FDO is attached to
    ULONG DiskNumber;
    PVOID Directory; // "\Device\Harddisk<n>", referenced
    RequestGate Gate;
    // Set and cleared by the PnP requests, read by every request that comes through the gate meanwhile.
    std::atomic<bool> Started;
    bool TornDown;
    bool Removable;
    ULONG BytesPerSector;
    ULONGLONG DiskLength;
    ULONG MaxTransfer; // bytes per SRB
    INQUIRYDATA Inquiry;
    UNICODE_STRING DiskInterface; // GUID_DEVINTERFACE_DISK on the PDO, while started
    KMUTEX LayoutLock;            // layout reads, writes and the partition devices they make
    PARTITION_STYLE Style;
    ULONG Signature;
    GUID DiskId;
    ULONG PartitionCount;
    PartitionRecord Partitions[kMaxPartitions];
};

// A partition volume "\Device\HarddiskVolume<n>", linked as "\Device\Harddisk<d>\Partition<p>".
struct VolumeExtension {
    ULONG Kind;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Disk; // the disk's FDO: used only inside the gate
    RequestGate Gate;
    ULONG DiskNumber;
    ULONG VolumeNumber;
    bool Online;
    PARTITION_INFORMATION_EX Partition;
    ULONG Signature; // of an MBR disk, for the unique id
    WCHAR Name[40];  // "\Device\HarddiskVolume<n>"
    UNICODE_STRING VolumeInterface;
};

struct StorageState {
    PDRIVER_OBJECT DiskDriver = nullptr;
    PDRIVER_OBJECT VolumeDriver = nullptr;
    std::mutex Lock;
    std::set<ULONG> DiskNumbers; // in use
    ULONG NextVolumeNumber = 1;
};
StorageState& Storage();
// The lowest number not in use, taken; and given back.
ULONG TakeNumber(std::set<ULONG>& numbers, ULONG first);
void GiveNumber(std::set<ULONG>& numbers, ULONG number);

// Sends a device control to the device and waits for it.
NTSTATUS SendControl(PDEVICE_OBJECT device, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                     ULONG outputLength, bool internal, ULONG_PTR* information);
// Passes the request on to the device below, as is.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);

// SCSI requests to the disk's PDO, synchronous. A transfer's data is the MDL's (or, without one, a
// nonpaged buffer's); the bytes moved come back in *moved.
struct ScsiCommand {
    CDB Cdb{};
    UCHAR CdbLength = 0;
    ULONG Direction = SRB_FLAGS_NO_DATA_TRANSFER; // SRB_FLAGS_DATA_IN or SRB_FLAGS_DATA_OUT
    PMDL Mdl = nullptr;
    PVOID Buffer = nullptr;
    ULONG Length = 0;
    ULONG TimeOut = 10;    // seconds
    UCHAR SenseLength = 0; // of ExecuteScsi's sense buffer
};
NTSTATUS SendScsi(DiskExtension* disk, const ScsiCommand& command, ULONG* moved = nullptr);
NTSTATUS SendSrbFunction(DiskExtension* disk, UCHAR function);
// What an SRB came back with, as is: for requests that hand the device's own answer on (pass-through).
struct ScsiOutcome {
    NTSTATUS IrpStatus = STATUS_SUCCESS;
    UCHAR SrbStatus = 0;
    UCHAR ScsiStatus = 0;
    ULONG Moved = 0;
    UCHAR SenseLength = 0; // valid bytes of Sense
    UCHAR Sense[255] = {};
};
// Sends the command with a sense buffer of command.SenseLength bytes; fails only when no SRB could be sent.
NTSTATUS ExecuteScsi(DiskExtension* disk, const ScsiCommand& command, ScsiOutcome* outcome);
// IOCTL_SCSI_PASS_THROUGH and IOCTL_SCSI_PASS_THROUGH_DIRECT on the disk's FDO.
NTSTATUS PassThrough(DiskExtension* disk, PIRP irp, bool direct, ULONG_PTR* information);
// READ(10)/WRITE(10), or the 16-byte forms when the block address or count needs them.
ScsiCommand TransferCommand(bool write, ULONGLONG block, ULONG blocks);
void PutBig(UCHAR* at, ULONGLONG value, int bytes);
ULONGLONG GetBig(const UCHAR* at, int bytes);

// The disk class driver's dispatch routines.
NTSTATUS DiskAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
NTSTATUS DiskPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DiskReadWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DiskDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DiskFlushOrShutdown(PDEVICE_OBJECT device, PIRP irp);

// The partition manager: reads the disk's table and makes the partition volumes match it (volumes of
// partitions that stay keep their numbers); removes them all when the disk goes. The caller holds
// LayoutLock.
NTSTATUS UpdatePartitions(DiskExtension* disk);
void RemovePartitions(DiskExtension* disk);
// Writes a new layout and makes the partitions match it.
NTSTATUS SetLayout(DiskExtension* disk, PDRIVE_LAYOUT_INFORMATION_EX layout);
// Changes the type of the partition at the offset and writes the table back.
NTSTATUS SetPartitionType(DiskExtension* disk, LONGLONG offset, const SET_PARTITION_INFORMATION_EX& info);
// The layout as read, with the partition numbers the partition manager gave (pool, caller frees).
NTSTATUS CurrentLayout(DiskExtension* disk, PDRIVE_LAYOUT_INFORMATION_EX* layout);
// Layout records of a number of entries.
inline ULONG LayoutSize(ULONG entries) {
    return FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + entries * sizeof(PARTITION_INFORMATION_EX);
}
// TRUE for a layout entry that gets a volume: not empty, not a container, not of a dynamic disk.
bool HasVolume(const PARTITION_INFORMATION_EX& entry);

// Partition volumes.
NTSTATUS CreatePartitionVolume(DiskExtension* disk, const PARTITION_INFORMATION_EX& partition, PDEVICE_OBJECT* volume);
void DeletePartitionVolume(PDEVICE_OBJECT volume);
// The volume's partition changed in place (its type).
void UpdatePartitionVolume(PDEVICE_OBJECT volume, const PARTITION_INFORMATION_EX& partition);
NTSTATUS VolumeDispatch(PDEVICE_OBJECT device, PIRP irp);

} // namespace ntos::storage
