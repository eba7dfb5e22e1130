// Converting old single-value stored disks into subkeys.
#include "OldStoredDiskConversion.h"

#include "PoolTags.h"
#include "StoredDiskRecords.h"

namespace {

// The old value's 26-byte header; the 8-bit label and the UTF-16 path follow it.
#pragma pack(push, 1)
struct OldStoredDisk {
    USHORT DriveLetter;
    ULONG MountFlags;
    ULONG Properties;
    ULONGLONG VolumeSize;
    ULONG FileSystem;
    USHORT LabelLength;
    USHORT PathLength;
};
#pragma pack(pop)
// Packing to 1 keeps the fields at the old data's offsets: 2+4+4+8+4+2+2 = 26 bytes.
static_assert(sizeof(OldStoredDisk) == 26);

BOOLEAN IsWellFormed(const OldStoredDisk& Old, ULONG DataLength) {
    // For example, a 5-byte label and a 40-byte path need a DataLength of 26+5+40 = 71; any other
    // length, an odd path length (UTF-16 uses two bytes a character), a zero size or a file system
    // code above the highest rejects the value.
    return IsDriveLetter(Old.DriveLetter) && (Old.FileSystem & FILE_SYSTEM_CODE_MASK) <= FILE_SYSTEM_MAX_CODE &&
           Old.VolumeSize != 0 && !(Old.PathLength & 1) &&
           sizeof(Old) + static_cast<ULONG>(Old.LabelLength) + Old.PathLength == DataLength;
}

} // namespace

ULONG ConvertOldAutoVolumeValue(PVOID, HANDLE, PCUNICODE_STRING, RegistryValueRecord* Value) {
    PAGED_CODE();
    // A value too short for the header is deleted at once, as are the malformed ones below.
    if (!Value || !Value->Data || Value->DataLength < sizeof(OldStoredDisk)) return REGISTRY_WALK_DELETE;
    OldStoredDisk old;
    RtlCopyMemory(&old, Value->Data, sizeof(old));
    if (!IsWellFormed(old, Value->DataLength)) return REGISTRY_WALK_DELETE;

    const UCHAR* label = static_cast<const UCHAR*>(Value->Data) + sizeof(old);
    PVOID path = nullptr;
    if (old.PathLength) {
        // The path sits at an odd offset when the label's length is odd: an aligned copy.
        path = PoolAllocateRoutine(old.PathLength, TAG_GENERAL, PagedPool);
        // An allocation failure keeps the value, so that a later start can convert it.
        if (!path) return REGISTRY_WALK_KEEP;
        RtlCopyMemory(path, label + old.LabelLength, old.PathLength);
    }
    StoredDiskDefinition definition{};
    definition.DriveLetter = old.DriveLetter;
    definition.MountFlags = old.MountFlags;
    definition.Properties = old.Properties;
    definition.VolumeSize = old.VolumeSize;
    definition.FileSystem = old.FileSystem;
    // The old form always has a label field, so the label counts as present even when LabelLength
    // is 0.
    definition.HasLabel = TRUE;
    definition.Label = label;
    definition.LabelLength = old.LabelLength;
    definition.ImagePath = static_cast<const WCHAR*>(path);
    definition.ImagePathLength = old.PathLength;
    NTSTATUS status = WriteAutoVolumeRecord(&definition, FALSE);
    if (path) PoolFreeRoutine(&path);
    // The value is deleted only after its subkey is written, so the old form survives any failed
    // write.
    return NT_SUCCESS(status) ? REGISTRY_WALK_DELETE : REGISTRY_WALK_KEEP;
}
