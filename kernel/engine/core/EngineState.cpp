// The engine-wide state's storage.
#include "EngineState.h"

ULONGLONG HandleCookie;
PDEVICE_OBJECT ControlDevice;
KMUTEX GlobalMutex;
KEVENT HousekeepingEvent;
// 64 bytes because it holds a SHA-512 digest, filled at start from the control device's name.
UCHAR ControlNameDigest[64];
KeyedTable* ClientTable;
KeyedTable* VolumeTable;
HANDLE OptionsKey;
HANDLE AutoKey;
PDEVICE_OBJECT BusControlDevice;
HANDLE StatisticsKey;
