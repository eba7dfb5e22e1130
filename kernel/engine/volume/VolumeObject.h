// The engine's record of one volume: its store, its device, its state word, letters, reference counts,
// worker thread, request queue and autosave timer.
#pragma once

#include <ntdddisk.h>
#include <wdm.h>

#include "SplitCounter.h"
#include "VolumeFlags.h"

struct IrpQueue;
struct OwnedUnicodeString;
struct VolumeStore;

constexpr ULONG TAG_VOLUME_OBJECT = 0x6C6F5656; // "VVol"

// Commands of the worker's mailbox.
constexpr ULONG VOLUME_COMMAND_OFFLINE = 1;
constexpr ULONG VOLUME_COMMAND_END_THREAD = 2;

constexpr ULONG VOLUME_UNIQUE_ID_LENGTH = 64;
constexpr ULONG VOLUME_MAX_ADDITIONAL_LETTERS = 26;

// One block of non-paged pool, zeroed at creation.
struct VolumeObject {
    ULONGLONG Handle;         // the VolumeHandle that names this volume and no other; set before it is listed
    KEVENT WakeEvent;         // synchronization: a request was queued or a command posted
    KMUTEX AutoflushMutex;    // guards AutoflushTimer, AutoflushPeriod and AutoflushFlags
    volatile LONG OpenCount;  // handles open on the volume device
    LONG64 ReferenceCount;    // under SpinLock: 1 for the VolumeTable, 1 per user
    KSPIN_LOCK SpinLock;      // ReferenceCount, PagingFileCount and the unmount and unlink state checks
    volatile LONG Flags;      // VOLUME_FLAG_*; changed only with SetVolumeFlags / ClearVolumeFlags
    volatile LONG Properties; // changed only by interlocked OR and AND
    ULONG PagingFileCount;    // under SpinLock
    BOOLEAN PagableCleared;   // under SpinLock: the first paging file cleared the device's DO_POWER_PAGABLE
    ULONG Command;            // the worker's mailbox
    NTSTATUS CommandResult;
    KMUTEX CommandMutex; // one command at a time
    KEVENT CommandDone;  // synchronization: the command has finished
    UCHAR PendingForce;  // Force and Wipe of the unmount that takes the volume down
    UCHAR PendingWipe;
    PDEVICE_OBJECT Device;     // the volume device (volume mode) or the bus disk's device (disk mode)
    PDEVICE_OBJECT HeldDevice; // the volume device, referenced from its creation to the volume's destruction
    IrpQueue* Queue;           // device controls waiting for the worker
    DISK_GEOMETRY Geometry;
    KMUTEX LetterMutex; // one letter change at a time: giving, removing, the end of a logon session
    UCHAR UniqueId[VOLUME_UNIQUE_ID_LENGTH]; // the id given to the mount manager; written under SpinLock
    OwnedUnicodeString* DeviceName;          // the volume device's NT name (volume mode)
    OwnedUnicodeString* LinkName;            // the letter link in force; under LetterMutex
    OwnedUnicodeString* MountName;           // "\DosDevices\X:" used with the mount manager; swapped under SpinLock
    USHORT DriveLetter;
    UCHAR SessionLocal;
    ULONG SessionId;
    ULONGLONG LogonId;
    PSID OwnerSid;   // the user who made the session-private link
    PSID CreatorSid; // the user who created the volume (effective token at creation)
    // Non-zero for a stored disk made at boot that its record or the engine's UserAccess option opens to
    // every user's changes and removal (its creator is SYSTEM, which no user is).
    volatile LONG OpenToUserControl;
    UCHAR AdditionalLetterCount;
    USHORT AdditionalLetters[VOLUME_MAX_ADDITIONAL_LETTERS];
    KTIMER AutoflushTimer; // synchronization timer of the automatic save
    ULONG AutoflushPeriod; // seconds
    ULONG AutoflushFlags;
    KMUTEX SaveMutex; // one save of the volume's data at a time (request, timer, shutdown)
    VolumeStore* Store;
    VolumeObject* NextReleased; // housekeeping's list of volumes to destroy once GlobalMutex is released
    SplitCounter IoInFlight;    // reads and writes inside the read and write services; the volume is not
                                // released while any runs
    // Disk mode: the entry in BusDisks, from before the bus disk is asked for until the volume's destruction,
    // and the bus callbacks running on the volume (under BusDisks.Lock to enter).
    LIST_ENTRY BusDiskLink;
    BOOLEAN BusDiskListed;
    volatile LONG BusCalls;
    KEVENT BusCallsDrained; // notification: unlisted and no callback inside
};

// PendingForce and PendingWipe are written and read under SpinLock: several requests may leave them.
inline BOOLEAN PendingForceOf(VolumeObject* Volume) {
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    BOOLEAN force = Volume->PendingForce != 0;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    return force;
}

inline BOOLEAN PendingWipeOf(VolumeObject* Volume) {
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    BOOLEAN wipe = Volume->PendingWipe != 0;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    return wipe;
}

// The state word is changed by several threads (requests, worker, offline work, bus, housekeeping): every
// change is one atomic OR or AND, every read an atomic load.
inline LONG ReadVolumeFlags(const VolumeObject* Volume) { return ReadAcquire(&Volume->Flags); }
inline BOOLEAN VolumeHasFlags(const VolumeObject* Volume, LONG Bits) { return (ReadVolumeFlags(Volume) & Bits) != 0; }
inline LONG SetVolumeFlags(VolumeObject* Volume, LONG Bits) { return InterlockedOr(&Volume->Flags, Bits); }
inline LONG ClearVolumeFlags(VolumeObject* Volume, LONG Bits) { return InterlockedAnd(&Volume->Flags, ~Bits); }
