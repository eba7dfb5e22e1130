// The setup steps of a stored disk's volume at boot.
#include "StoredDiskSetup.h"

#include "DiskQueries.h"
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
    ULONG options = Compress ? FORMAT_OPTION_COMPRESS : 0;
    // A bus disk's partitions each get the file system.
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE))
        return FormatVolumeByHandle(Volume, MEMV_ALL_PARTITIONS, options, FileSystem, Label);
    return FormatVolume(Volume, nullptr, options, FileSystem, Label, 0, 0);
}

NTSTATUS GiveStoredDiskLetter(VolumeObject* Volume, USHORT DriveLetter, const USHORT* AdditionalLetters,
                              UCHAR AdditionalCount) {
    PAGED_CODE();
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE)) {
        // A disk whose table has no partition in use has nothing to give the letter to.
        if (!Volume->Device) return STATUS_INVALID_PARAMETER;
        PDRIVE_LAYOUT_INFORMATION_EX layout = nullptr;
        NTSTATUS status = GetDriveLayoutEx(Volume->Device, &layout);
        if (!NT_SUCCESS(status)) return status;
        BOOLEAN used = FALSE;
        if (layout->PartitionStyle == PARTITION_STYLE_MBR) {
            for (ULONG i = 0; i < layout->PartitionCount; i++)
                used = used || layout->PartitionEntry[i].Mbr.PartitionType != PARTITION_ENTRY_UNUSED;
        } else {
            used = layout->PartitionCount != 0;
        }
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&layout));
        if (!used) return STATUS_SUCCESS;
    } else {
        // A volume has one letter: additional ones belong to a disk's further partitions.
        AdditionalLetters = nullptr;
        AdditionalCount = 0;
    }
    // The boot's own request: a global letter, with no logon and none of the owner rule's user checks.
    return AssignVolumeLetters(Volume, MEMV_ALL_PARTITIONS, (WCHAR)DriveLetter, AdditionalLetters, AdditionalCount,
                               FALSE, 0, nullptr, KernelMode);
}

VOID CompressStoredDiskRoot(VolumeObject* Volume) {
    PAGED_CODE();
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE))
        CompressPartitionRoots(Volume);
    else if (Volume->DeviceName)
        CompressVolumeRoot(&Volume->DeviceName->String);
}

VOID CreateStoredDiskFolder(VolumeObject* Volume, PCUNICODE_STRING Folder) {
    PAGED_CODE();
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE))
        CreatePartitionFolders(Volume, Folder);
    else if (Volume->DeviceName)
        CreateInitialFolders(&Volume->DeviceName->String, Folder);
}

VOID SetStoredDiskAutosave(VolumeObject* Volume, BOOLEAN Arm, ULONG Period, ULONG Flags) {
    PAGED_CODE();
    // The same setting as a client's SET_FLUSH_STATE; a volume it does not apply to keeps no autosave.
    SetVolumeAutoflush(Volume, Arm ? Period : 0, Flags);
}
