// Placeholder until stored disks land (see the header).
#include "OldStoredDiskConversion.h"

ULONG ConvertOldAutoVolumeValue(PVOID, HANDLE, PCUNICODE_STRING, RegistryValueRecord*) { return REGISTRY_WALK_KEEP; }
