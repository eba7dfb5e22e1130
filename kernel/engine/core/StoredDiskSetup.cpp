// The setup steps of a stored disk's volume at boot.
#include "StoredDiskSetup.h"

#include "FormatStore.h"
#include "VolumeSave.h"
#include "VolumeObject.h"

NTSTATUS FormatStoredDisk(VolumeObject* Volume, ULONG FileSystem, BOOLEAN, PCSTR Label) {
    PAGED_CODE();
    if (!Volume || !Volume->Store) return STATUS_INVALID_PARAMETER;
    return FormatStore(Volume->Store, 0, FileSystem, Label, 0, 0);
}

NTSTATUS GiveStoredDiskLetter(VolumeObject*, USHORT) { return STATUS_SUCCESS; }

VOID CompressStoredDiskRoot(VolumeObject*) {}

VOID CreateStoredDiskFolder(VolumeObject*, PCUNICODE_STRING) {}

VOID SetStoredDiskAutosave(VolumeObject* Volume, BOOLEAN Arm, ULONG Period, ULONG Flags) {
    PAGED_CODE();
    // The same setting as a client's SET_FLUSH_STATE; a volume it does not apply to keeps no autosave.
    SetVolumeAutoflush(Volume, Arm ? Period : 0, Flags);
}
