// The engine-wide state's storage.
#include "EngineState.h"

VolumeHandleSource VolumeHandles;
PDEVICE_OBJECT ControlDevice;
KMUTEX GlobalMutex;
KEVENT HousekeepingEvent;
UCHAR ControlNameDigest[64];
KeyedTable* ClientTable;
KeyedTable* VolumeTable;
HANDLE OptionsKey;
HANDLE AutoKey;
KMUTEX StoredDiskMutex;
PDEVICE_OBJECT BusControlDevice;
BusDiskRegistry BusDisks;
HANDLE StatisticsKey;
PETHREAD HousekeepingThreadObject;
KEVENT StoresOpenedEvent;
ULONGLONG ProcessHoldDeadline;

VOID ResetEngineState() {
    // The start draws this start's cookie afterwards; LastSerial 0 makes the first NewVolumeHandle
    // use serial 1, since InterlockedIncrement64 returns the new value.
    VolumeHandles.Cookie = 0;
    VolumeHandles.LastSerial = 0;
    ControlDevice = nullptr;
    RtlZeroMemory(ControlNameDigest, sizeof(ControlNameDigest));
    ClientTable = nullptr;
    VolumeTable = nullptr;
    OptionsKey = nullptr;
    AutoKey = nullptr;
    KeInitializeMutex(&StoredDiskMutex, 0);
    BusControlDevice = nullptr;
    // An empty, locked list: a bus callback's lookup finds no volume until one is linked in
    // through its BusDiskLink.
    KeInitializeSpinLock(&BusDisks.Lock);
    InitializeListHead(&BusDisks.Volumes);
    StatisticsKey = nullptr;
    HousekeepingThreadObject = nullptr;
    ProcessHoldDeadline = 0;
}
