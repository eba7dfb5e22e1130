// IOCTL_MEMV_ADD_AUTO_VOLUME: stores a disk to be created at every boot.
#include "RequestHandlers.h"

#include "HandlerTags.h"
#include "LibraryState.h"
#include "StoredDiskRecords.h"

// Builds a StoredDiskDefinition from a fixed AutoVolumeRecord and the label, path and folders
// bytes that follow it in the system buffer, in that order, then stores it with
// WriteAutoVolumeRecord.
NTSTATUS HandleAddAutoVolume(ControlRequest* Request) {
    AutoVolumeRecord record;
    // The record is copied out of the system buffer so its fields are read from an aligned local
    // rather than in place.
    RtlCopyMemory(&record, Request->SystemBuffer, sizeof(record));
    const UCHAR* label = static_cast<const UCHAR*>(Request->SystemBuffer) + sizeof(record);
    const UCHAR* path = label + record.LabelLength;
    const UCHAR* folders = path + record.PathLength;
    USHORT letters[MEMV_MAX_ADDITIONAL_LETTERS];
    // A local copy gives definition.AdditionalLetters a properly aligned USHORT array to point at.
    RtlCopyMemory(letters, record.AdditionalLetters, sizeof(letters));
    // The path follows the label in the request: copied to a block of its own, its characters are aligned.
    PVOID pathCopy = nullptr;
    if (record.PathLength) {
        // A PathLength of 0 skips the copy, leaving pathCopy null and ImagePath null; a failed
        // allocation returns before anything is stored.
        pathCopy = PoolAllocateRoutine(record.PathLength, TAG_STORED_VALUE, NonPagedPoolNx);
        if (!pathCopy) return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(pathCopy, path, record.PathLength);
    }
    StoredDiskDefinition definition{};
    definition.DriveLetter = record.DriveLetter;
    definition.AdditionalLetters = letters;
    definition.AdditionalLetterCount = record.AdditionalLetterCount;
    definition.MountFlags = record.MountFlags;
    definition.NumaNodeIndex = record.NumaNodeIndex;
    definition.Properties = record.Properties;
    definition.VolumeSize = record.VolumeSize;
    definition.FileSystem = record.FileSystem;
    definition.HasLabel = record.LabelLength != 0;
    // Label and Folders are not copied: they point straight into the system buffer.
    definition.Label = label;
    definition.LabelLength = record.LabelLength;
    definition.ImagePath = record.PathLength ? static_cast<const WCHAR*>(pathCopy) : nullptr;
    definition.ImagePathLength = record.PathLength;
    definition.Folders = record.FoldersLength ? folders : nullptr;
    definition.FoldersLength = record.FoldersLength;
    definition.AutoflushFlags = record.AutoflushFlags;
    definition.AutoflushPeriod = record.AutoflushPeriod;
    NTSTATUS status = WriteAutoVolumeRecord(&definition, TRUE);
    // The path copy is freed whatever WriteAutoVolumeRecord returned, once the write that reads it
    // is over.
    if (pathCopy) PoolFreeRoutine(&pathCopy);
    return status;
}
