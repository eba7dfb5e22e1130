// Saves of a volume's data into image files.
#include "VolumeSave.h"

#include "ChunkTransfer.h"
#include "DirtyBitmap.h"
#include "DirtyFlush.h"
#include "ImageFile.h"
#include "ImageFileIo.h"
#include "LibraryState.h"
#include "OwnedUnicodeString.h"
#include "PoolTags.h"
#include "StoreMapping.h"
#include "StoreOpen.h"
#include "TaggedReference.h"
#include "VolumeControl.h"
#include "VolumeLifecycle.h"
#include "VolumeStore.h"

namespace {

// Write-through, without intermediate buffering, synchronous; never a directory.
constexpr ULONG SAVE_OPEN_OPTIONS =
    FILE_WRITE_THROUGH | FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;

// How one save writes its file.
struct SavePlan {
    BOOLEAN ChangedBlocks; // only the marked sectors; else the whole data
    BOOLEAN Trailer;       // a trailer block after the data (native images)
    BOOLEAN Own;           // the volume's own image: a full save clears the marks
};

// The file a save writes: the store's open image, or one opened for the save.
struct SaveFile {
    HANDLE File = nullptr;
    BOOLEAN Opened = FALSE;
    BOOLEAN Created = FALSE;
};

NTSTATUS OpenSaveFile(PCUNICODE_STRING Path, ULONG Disposition, SaveFile* File) {
    ULONG_PTR information = 0;
    NTSTATUS status = OpenImagePath(Path, Disposition, FILE_ALL_ACCESS, FILE_SHARE_READ, SAVE_OPEN_OPTIONS, &File->File,
                                    &information);
    if (!NT_SUCCESS(status)) return status;
    File->Opened = TRUE;
    File->Created = information == FILE_CREATED;
    return STATUS_SUCCESS;
}

VOID CloseSaveFile(SaveFile* File) {
    if (File->Opened && File->File) ZwClose(File->File);
    File->File = nullptr;
}

VOID MakeSparse(HANDLE File) {
    IO_STATUS_BLOCK iosb;
    FILE_SET_SPARSE_BUFFER sparse = {TRUE};
    ZwFsControlFile(File, nullptr, nullptr, nullptr, &iosb, FSCTL_SET_SPARSE, &sparse, sizeof(sparse), nullptr, 0);
}

// The store's header, read where it lives (a pool copy, or the view of an image section in the System
// process).
VOID CopyStoreHeader(VolumeStore* Store, ImageHeader* Header) {
    SystemProcessAttach attach;
    AttachSystemProcess(&attach);
    RtlCopyMemory(Header, Store->Header, sizeof(*Header));
    DetachSystemProcess(&attach);
}

// The leading header block: the header, then zeros up to the data; the position is left at the data.
NTSTATUS WriteLeadingBlock(HANDLE File, const ImageHeader* Header) {
    PVOID block = PoolAllocateRoutine(IMAGE_DATA_OFFSET, TAG_GENERAL, PagedPool);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, IMAGE_DATA_OFFSET);
    RtlCopyMemory(block, Header, sizeof(*Header));
    ULONG written = 0;
    NTSTATUS status = WriteFileAt(File, block, IMAGE_DATA_OFFSET, 0, &written);
    PoolFreeRoutine(&block);
    if (NT_SUCCESS(status) && written < IMAGE_DATA_OFFSET) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) status = SetFilePosition(File, IMAGE_DATA_OFFSET);
    return status;
}

NTSTATUS FlushFile(HANDLE File) {
    IO_STATUS_BLOCK iosb;
    return ZwFlushBuffersFile(File, &iosb);
}

// Writes the store into File by the plan. Once the data is written the file gets its length: header block,
// data (the header's DataSize, which may round the store's length up) and, with a trailer, the trailer
// block; a raw image is the data alone. Sized only then, a save whose data fails leaves the file's end as
// it was (an own image keeps its trailer block). A full save into the own image clears the marks before
// its data is read (a write made meanwhile marks again) and marks everything again when it fails. The file
// is flushed at the end, so the save is on disk once it has succeeded.
NTSTATUS WriteStoreImage(VolumeStore* Store, HANDLE File, const ImageHeader* Header, const SavePlan& Plan) {
    BOOLEAN raw = IsRawStore(Store);
    if (!raw && (Header->DataOffset != IMAGE_DATA_OFFSET || Header->DataSize < Store->StoreLength ||
                 Header->DataSize > ~0ull - 2 * IMAGE_BLOCK_SIZE - IMAGE_DATA_OFFSET)) {
        return STATUS_FILE_INVALID;
    }
    ULONGLONG end =
        raw ? Store->StoreLength : IMAGE_DATA_OFFSET + Header->DataSize + (Plan.Trailer ? IMAGE_BLOCK_SIZE : 0);
    NTSTATUS status = SetFilePosition(File, 0);
    if (NT_SUCCESS(status) && !raw) status = WriteLeadingBlock(File, Header);
    if (!NT_SUCCESS(status)) return status;

    DirtyBitmap* marks = IsRamStore(Store) ? Store->DirtyBitmap : nullptr;
    BOOLEAN clearMarks = Plan.Own && !Plan.ChangedBlocks && marks;
    if (clearMarks) ClearDirtyBitmap(marks);
    if (Plan.ChangedBlocks) {
        status = FlushDirtyBlocks(Store, File);
    } else {
        status = TransferStoreChunks(Store, TRANSFER_IN_CHUNKS, 0, 0, WriteChunkToImageCallback, File);
    }
    if (!NT_SUCCESS(status)) {
        if (clearMarks && marks->BitCount) MarkDirtyRange(marks, 0, marks->BitCount);
        return status;
    }
    status = SetFileSize(File, end);
    // The trailer block goes at the end of the file as it now is.
    if (NT_SUCCESS(status) && !raw && Plan.Trailer) status = WriteImageHeaderBlock(HEADER_BLOCK_TRAILING, File, Header);
    if (NT_SUCCESS(status)) status = FlushFile(File);
    return status;
}

NTSTATUS FlushPartitionCallback(VolumeObject*, ULONG_PTR, ULONG, ULONG, PDEVICE_OBJECT Device, PCUNICODE_STRING,
                                PCUNICODE_STRING, LONGLONG, LONGLONG) {
    return FlushVolumeFileSystem(Device);
}

// The file systems on the volume: its own device's, or each partition's on a disk.
NTSTATUS FlushFileSystemsOf(VolumeObject* Volume) {
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE)) return ForEachDiskVolume(Volume, FlushPartitionCallback, 0);
    return FlushVolumeFileSystem(Volume->Device);
}

ULONG AutoflushFlagsOf(VolumeObject* Volume) {
    KeWaitForSingleObject(&Volume->AutoflushMutex, Executive, KernelMode, FALSE, nullptr);
    ULONG flags = Volume->AutoflushFlags;
    KeReleaseMutex(&Volume->AutoflushMutex, FALSE);
    return flags;
}

struct SaveLock {
    explicit SaveLock(VolumeObject* Volume) : Mutex(&Volume->SaveMutex) {
        KeWaitForSingleObject(Mutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~SaveLock() { KeReleaseMutex(Mutex, FALSE); }
    PKMUTEX Mutex;
};

} // namespace

NTSTATUS FlushVolumeFileSystem(PDEVICE_OBJECT Device) {
    PAGED_CODE();
    if (!IsFileSystemMounted(Device)) return STATUS_SUCCESS;
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PVPB vpb = Device->Vpb;
    PDEVICE_OBJECT fileSystem = vpb ? vpb->DeviceObject : nullptr;
    if (fileSystem) ReferenceObjectTagged(fileSystem);
    IoReleaseVpbSpinLock(irql);
    if (!fileSystem) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = FlushVolumeFileBuffers(fileSystem);
    DereferenceObjectTagged(fileSystem);
    return status;
}

NTSTATUS SaveVolumeImage(VolumeObject* Volume, ULONG SaveFlags, PCUNICODE_STRING Target) {
    PAGED_CODE();
    if (!Volume) return STATUS_INVALID_PARAMETER;
    VolumeStore* store = Volume->Store;
    if (!store) return STATUS_INVALID_DEVICE_STATE;
    PCUNICODE_STRING ownPath = store->ImagePath ? &store->ImagePath->String : nullptr;
    if (!Target && !ownPath) return STATUS_INVALID_DEVICE_STATE;
    if ((SaveFlags & SAVE_FLAG_FLUSH_FILE_SYSTEM) && !VolumeHasFlags(Volume, VOLUME_FLAG_READ_ONLY)) {
        NTSTATUS status = FlushFileSystemsOf(Volume);
        if (!NT_SUCCESS(status)) return status;
    }
    BOOLEAN own = ownPath && (!Target || RtlEqualUnicodeString(Target, ownPath, TRUE));
    SaveLock lock(Volume);
    // An image-backed store's data is its image already.
    if (own && !IsRamStore(store)) return store->ImageHandle ? FlushFile(store->ImageHandle) : STATUS_SUCCESS;

    ImageHeader header;
    CopyStoreHeader(store, &header);
    // Only the own image holds the sectors that the marks leave out: any other file gets the whole data.
    SavePlan plan{(SaveFlags & SAVE_FLAG_CHANGED_BLOCKS) && own, TRUE, own};
    SaveFile file;
    file.File = own ? store->ImageHandle : nullptr;
    if (!file.File) {
        NTSTATUS status =
            OpenSaveFile(own ? ownPath : Target, plan.ChangedBlocks ? FILE_OPEN_IF : FILE_OVERWRITE_IF, &file);
        if (!NT_SUCCESS(status)) return status;
        if (file.Created) plan.ChangedBlocks = FALSE; // a new file has none of the sectors
        if (!plan.ChangedBlocks) MakeSparse(file.File);
    }
    NTSTATUS status = WriteStoreImage(store, file.File, &header, plan);
    CloseSaveFile(&file);
    return status;
}

NTSTATUS TimedSaveVolume(VolumeObject* Volume) {
    PAGED_CODE();
    if (!Volume || !Volume->Store) return STATUS_INVALID_PARAMETER;
    VolumeStore* store = Volume->Store;
    if (AutoflushFlagsOf(Volume) & SAVE_FLAG_FLUSH_FILE_SYSTEM) {
        NTSTATUS status = FlushFileSystemsOf(Volume);
        if (!NT_SUCCESS(status)) return status;
    }
    if (!store->ImageHandle && !store->ImagePath) return STATUS_INVALID_DEVICE_STATE;
    if (!IsRamStore(store)) return STATUS_INVALID_DEVICE_STATE;
    SaveLock lock(Volume);
    ImageHeader header;
    CopyStoreHeader(store, &header);
    SavePlan plan{TRUE, FALSE, TRUE};
    SaveFile file;
    file.File = store->ImageHandle;
    if (!file.File) {
        // The image was released after loading. One that has gone meanwhile is written whole again, never
        // made of the changed sectors alone.
        NTSTATUS status = OpenSaveFile(&store->ImagePath->String, FILE_OPEN_IF, &file);
        if (!NT_SUCCESS(status)) return status;
        if (file.Created) {
            plan.ChangedBlocks = FALSE;
            MakeSparse(file.File);
        }
    }
    NTSTATUS status = WriteStoreImage(store, file.File, &header, plan);
    CloseSaveFile(&file);
    return status;
}
