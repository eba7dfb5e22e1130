// Engine-wide state: one instance, built by the entry routine in its fixed order and never torn down
// once the start has succeeded.
#pragma once

#include <wdm.h>

struct KeyedTable;
struct VolumeObject;

// Where every volume's VolumeHandle comes from: a serial number that no other volume of this engine start
// gets, XORed with a cookie drawn once per start, so that a handle names one volume for ever and a handle
// of an earlier start names none.
struct VolumeHandleSource {
    ULONGLONG Cookie;
    volatile LONG64 LastSerial; // the serial of the newest handle
};
extern VolumeHandleSource VolumeHandles;
extern PDEVICE_OBJECT ControlDevice;

// Guards the volume table, the client table and every walk that sends events. Re-entrant for its holder.
extern KMUTEX GlobalMutex;
// Wakes the housekeeping thread.
extern KEVENT HousekeepingEvent;
// SHA-512 of the control device's NT name; half of every volume's unique id.
extern UCHAR ControlNameDigest[64];

// Key: referenced client thread; value: its user-mode APC routine.
extern KeyedTable* ClientTable;
// Key: VolumeTableKey(volume); value: the VolumeObject address. Keys may repeat.
extern KeyedTable* VolumeTable;

extern HANDLE OptionsKey;
extern HANDLE AutoKey;
// Serialises the changes and listings of the stored disks under AutoKey: a record is written or deleted
// whole, and a listing sees each record as it was before or after another request's change.
extern KMUTEX StoredDiskMutex;
// The bus's control device, referenced for every later bus request.
extern PDEVICE_OBJECT BusControlDevice;
// The disk-mode volumes whose bus disk may still call the engine back; the bus callbacks find their volume
// here (VolumeObject.BusDiskLink), never through the bare address they are handed.
struct BusDiskRegistry {
    KSPIN_LOCK Lock;
    LIST_ENTRY Volumes;
};
extern BusDiskRegistry BusDisks;
extern HANDLE StatisticsKey;
// The housekeeping thread, referenced while it runs (only a failed start ends it).
extern PETHREAD HousekeepingThreadObject;

// Set once the boot mount has opened the stores of the stored disks; processes created before wait for it,
// until ProcessHoldDeadline (interrupt time) at the latest.
extern KEVENT StoresOpenedEvent;
extern ULONGLONG ProcessHoldDeadline;

// Clears every field above, before a start builds them (a failed start may have run earlier in this boot).
VOID ResetEngineState();

// GlobalMutex, waited for at PASSIVE_LEVEL.
inline VOID AcquireGlobalMutex() {
    PAGED_CODE();
    KeWaitForSingleObject(&GlobalMutex, Executive, KernelMode, FALSE, nullptr);
}
inline VOID ReleaseGlobalMutex() { KeReleaseMutex(&GlobalMutex, FALSE); }

inline VOID AcquireStoredDiskMutex() {
    PAGED_CODE();
    KeWaitForSingleObject(&StoredDiskMutex, Executive, KernelMode, FALSE, nullptr);
}
inline VOID ReleaseStoredDiskMutex() { KeReleaseMutex(&StoredDiskMutex, FALSE); }

// The VolumeHandle of a new volume: never 0, never one given before in this engine start. IRQL <=
// DISPATCH_LEVEL.
inline ULONGLONG NewVolumeHandle() {
    ULONGLONG handle;
    do {
        handle = (ULONGLONG)InterlockedIncrement64(&VolumeHandles.LastSerial) ^ VolumeHandles.Cookie;
    } while (handle == 0);
    return handle;
}
