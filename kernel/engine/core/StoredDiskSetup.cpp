// The setup steps of a stored disk's volume at boot.
#include "StoredDiskSetup.h"

#include "InitialFolders.h"
#include "OwnedUnicodeString.h"
#include "RootCompression.h"
#include "VolumeFormat.h"
#include "VolumeLetters.h"
#include "VolumeSave.h"
#include "VolumeObject.h"

NTSTATUS FormatStoredDisk(VolumeObject* Volume, ULONG FileSystem, BOOLEAN Compress, PCSTR Label) {
    PAGED_CODE();
    if (!Volume || !Volume->Store) return STATUS_INVALID_PARAMETER;
    return FormatVolume(Volume, nullptr, Compress ? FORMAT_OPTION_COMPRESS : 0, FileSystem, Label, 0, 0);
}

NTSTATUS GiveStoredDiskLetter(VolumeObject* Volume, USHORT DriveLetter) {
    PAGED_CODE();
    // The boot's own request: a global letter, with no logon and none of the owner rule's user checks.
    return AssignVolumeLetters(Volume, MEMV_ALL_PARTITIONS, (WCHAR)DriveLetter, nullptr, 0, FALSE, 0, nullptr,
                               KernelMode);
}

VOID CompressStoredDiskRoot(VolumeObject* Volume) {
    PAGED_CODE();
    if (Volume->DeviceName) CompressVolumeRoot(&Volume->DeviceName->String);
}

VOID CreateStoredDiskFolder(VolumeObject* Volume, PCUNICODE_STRING Folder) {
    PAGED_CODE();
    if (Volume->DeviceName) CreateInitialFolders(&Volume->DeviceName->String, Folder);
}

VOID SetStoredDiskAutosave(VolumeObject* Volume, BOOLEAN Arm, ULONG Period, ULONG Flags) {
    PAGED_CODE();
    // The same setting as a client's SET_FLUSH_STATE; a volume it does not apply to keeps no autosave.
    SetVolumeAutoflush(Volume, Arm ? Period : 0, Flags);
}
