// The bus driver's state and the kind records of its devices.
//
// Every device extension starts with the support library's DeviceExtensionHeader. The control device has
// the header alone; the bus device and the child disks have a kind record right behind it, both of one
// extension size. Each kind record begins with the same fields (KindRecordHead).
#pragma once

#include "DeviceExtensionHeader.h"
#include "DiskBusInterface.h"
#include "KeyedTable.h"
#include "OwnedUnicodeString.h"
#include "PoolTags.h"

#include <ntddk.h>

constexpr UCHAR KIND_BUS = 1;
constexpr UCHAR KIND_CHILD = 2;

// Pool tags of the bus: answers and relations ("X" and three blanks), the relations' temporary array, the
// debug text and the deferred transfers.
constexpr ULONG TAG_BUS_ANSWER = 0x20202058;
constexpr ULONG TAG_RELATIONS_ARRAY = MakePoolTag("Xqla");
constexpr ULONG TAG_DEBUG_TEXT = MakePoolTag("Xdbg");
constexpr ULONG TAG_DEFERRED_TRANSFER = MakePoolTag("Xisc");

struct KindRecordHead {
    UCHAR Kind;
    UCHAR State;
    UCHAR PreviousState;
    ULONG DevicePowerState;
    ULONG SystemPowerState;
    KMUTEX Mutex; // the bus mutex, or the child's mutex
    KEVENT Event; // the bus's start, or the child's start (notification events)
};

// States of the bus device.
constexpr UCHAR BUS_STATE_ADDED = 0;
constexpr UCHAR BUS_STATE_STARTED = 1;

struct BusRecord {
    KindRecordHead Head;
    KeyedTable* ChildTable; // child device object -> ChildRecord, unique keys
    PDEVICE_OBJECT Device;
    PDEVICE_OBJECT PhysicalDevice;
    PDEVICE_OBJECT BusLowerDevice; // referenced
    OwnedUnicodeString* InterfaceLink;
    ULONG NextChildNumber; // only grows
};

// States of a child disk.
enum ChildState : UCHAR {
    CHILD_ADDED = 0,
    CHILD_STARTED = 1,
    CHILD_STOP_PENDING = 2,
    CHILD_STOPPED = 3,
    CHILD_REMOVE_PENDING = 4,
    CHILD_SURPRISE_REMOVED = 5,
    CHILD_DELETED = 6,
};

// ChildFlags.
constexpr ULONG CHILD_ONLINE = 0x1;
constexpr ULONG CHILD_MISSING = 0x2;
constexpr ULONG CHILD_NUMBER_KNOWN = 0x8;
constexpr ULONG CHILD_ENGINE_CLOSED = 0x10; // the engine gate was drained: no callback runs again

struct ChildRecord {
    KindRecordHead Head;
    IO_REMOVE_LOCK RemoveLock; // held by every request while it uses the child
    IO_REMOVE_LOCK EngineGate; // held by every call into the engine for this child
    ULONG DiskFlags;           // DISKBUS_DISK_*, as received
    volatile LONG ChildFlags;
    BusRecord* Bus;
    PDEVICE_OBJECT Device; // referenced by the record
    ULONG ChildNumber;
    volatile ULONG DiskNumber;
    ULONGLONG EngineContext;
    ULONG MaximumPhysicalPages;
    ULONG MaxTransferLength;
    USHORT SectorSize;
    ULONGLONG DiskSize;
    DISKBUS_DISK_GEOMETRY Geometry;
};

constexpr ULONG BUS_EXTENSION_SIZE =
    sizeof(DeviceExtensionHeader) + (sizeof(BusRecord) > sizeof(ChildRecord) ? sizeof(BusRecord) : sizeof(ChildRecord));

// The driver's state.
struct BusDriverState {
    PDEVICE_OBJECT ControlDevice;
    BusRecord* TheBus;
    DISKBUS_ENGINE_CALLBACKS EngineCallbacks;
};
extern BusDriverState BusDriver;

// The kind record of a bus device or child disk, null for the control device and foreign devices.
KindRecordHead* KindRecordOf(PDEVICE_OBJECT Device);
inline ChildRecord* ChildOf(PDEVICE_OBJECT Device) {
    KindRecordHead* head = KindRecordOf(Device);
    return head && head->Kind == KIND_CHILD ? reinterpret_cast<ChildRecord*>(head) : nullptr;
}

inline BOOLEAN ChildHasFlags(const ChildRecord* Child, ULONG Flags) {
    return (ReadAcquire(&Child->ChildFlags) & (LONG)Flags) != 0;
}
inline VOID SetChildFlags(ChildRecord* Child, ULONG Flags) { InterlockedOr(&Child->ChildFlags, (LONG)Flags); }
inline VOID ClearChildFlags(ChildRecord* Child, ULONG Flags) { InterlockedAnd(&Child->ChildFlags, ~(LONG)Flags); }

// Completes the request with the status and information; returns the status.
NTSTATUS CompleteBusRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
