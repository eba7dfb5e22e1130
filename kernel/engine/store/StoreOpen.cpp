// Opening and destroying stores.
#include "StoreOpen.h"

#include "ChunkTransfer.h"
#include "DirtyBitmap.h"
#include "EngineProtocol.h"
#include "FreeMemory.h"
#include "ImageFileIo.h"
#include "ImageSection.h"
#include "LibraryState.h"
#include "OwnedUnicodeString.h"
#include "PoolTags.h"
#include "StoreGate.h"
#include "StoreMapping.h"

namespace {

// The volume manager's status for a raw image whose length is not a whole number of sectors.
constexpr NTSTATUS STATUS_RAW_IMAGE_LENGTH_INVALID = (NTSTATUS)0xC038001DL;

// Reads the first 128 bytes of a native image into a pool copy. The file is non-buffered, so a whole block
// is read and the header copied out of it.
NTSTATUS ReadHeaderCopy(HANDLE File, ImageHeader** Header) {
    PVOID block = PoolAllocateRoutine(IMAGE_BLOCK_SIZE, TAG_GENERAL, PagedPool);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG count = 0;
    NTSTATUS status = ReadFileAt(File, block, IMAGE_BLOCK_SIZE, 0, &count);
    if (!NT_SUCCESS(status) || count < sizeof(ImageHeader)) {
        PoolFreeRoutine(&block);
        return STATUS_FILE_CORRUPT_ERROR;
    }
    auto* header =
        static_cast<ImageHeader*>(PoolAllocateRoutine(sizeof(ImageHeader), TAG_IMAGE_HEADER, NonPagedPoolNx));
    if (header) RtlCopyMemory(header, block, sizeof(ImageHeader));
    PoolFreeRoutine(&block);
    if (!header) return STATUS_INSUFFICIENT_RESOURCES;
    *Header = header;
    return STATUS_SUCCESS;
}

VOID FreeHeader(VolumeStore* Store) {
    if (Store->Header && !(Store->Section && Store->Header == Store->Section->ViewAddress)) {
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&Store->Header));
    }
    Store->Header = nullptr;
}

} // namespace

NTSTATUS AllocateStoreRecord(VolumeStore** Store) {
    auto* store = static_cast<VolumeStore*>(PoolAllocateRoutine(sizeof(VolumeStore), TAG_VOLUME_STORE, NonPagedPoolNx));
    if (!store) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(store, sizeof(*store));
    store->StoreSectorSize = STORE_SECTOR_SIZE;
    InitializeStoreGate(store);
    *Store = store;
    return STATUS_SUCCESS;
}

NTSTATUS OpenImagePath(PCUNICODE_STRING Path, ULONG Disposition, ACCESS_MASK Access, ULONG Share, ULONG Options,
                       PHANDLE Handle, PULONG_PTR Information) {
    PAGED_CODE();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(Path), OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = IoCreateFileSpecifyDeviceObjectHint(
        Handle, Access, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, Share, Disposition, Options, nullptr, 0,
        CreateFileTypeNone, nullptr, IO_FORCE_ACCESS_CHECK | IO_NO_PARAMETER_CHECKING, nullptr);
    if (Information) *Information = NT_SUCCESS(status) ? iosb.Information : 0;
    return status;
}

NTSTATUS ReferenceStoreFile(VolumeStore* Store) {
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(Store->ImageHandle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    Store->ImageFileObject = static_cast<PFILE_OBJECT>(object);
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(Store->ImageFileObject);
    USHORT sectorSize = device && device->SectorSize ? device->SectorSize : 512;
    if (sectorSize % 512) return STATUS_VIRTDISK_UNSUPPORTED_DISK_SECTOR_SIZE;
    return STATUS_SUCCESS;
}

VOID CloseStoreFile(VolumeStore* Store) {
    PAGED_CODE();
    if (!Store) return;
    if (Store->ImageFileObject) {
        ObDereferenceObject(Store->ImageFileObject);
        Store->ImageFileObject = nullptr;
    }
    if (Store->ImageHandle) {
        ZwClose(Store->ImageHandle);
        Store->ImageHandle = nullptr;
    }
}

NTSTATUS OpenStore(ULONG MountFlags, ULONG Node, ULONGLONG Length, PCUNICODE_STRING ImagePath, VolumeStore** Store,
                   PULONG ImageStatus) {
    PAGED_CODE();
    if (!Store || !ImageStatus) return STATUS_INVALID_PARAMETER;
    *ImageStatus = IMAGE_STATUS_UNKNOWN;
    bool memory = (MountFlags & MEMV_MOUNT_MEMORY) != 0;
    bool raw = (MountFlags & MEMV_MOUNT_RAW_IMAGE) != 0;
    if (!ImagePath && (!memory || Length == 0)) return STATUS_INVALID_PARAMETER;
    // Whole sectors only: a last, partial sector could be neither read nor written as a sector.
    if (!ImagePath && (Length % STORE_SECTOR_SIZE)) return STATUS_INVALID_PARAMETER;
    // The pages hold the data and one header block; both must fit the address arithmetic.
    if (!ImagePath && Length > ~(ULONGLONG)0 - 2 * IMAGE_BLOCK_SIZE) return STATUS_INVALID_PARAMETER;
    // A size the machine's free memory cannot hold is refused before anything is reserved, rather than
    // found out page by page after the rest of the machine has been starved.
    if (!ImagePath) {
        NTSTATUS status = CheckFreeMemoryHolds(Length + IMAGE_DATA_OFFSET);
        if (!NT_SUCCESS(status)) return status;
    }

    HANDLE file = nullptr;
    ULONGLONG fileSize = 0;
    if (ImagePath) {
        NTSTATUS status = OpenImagePath(ImagePath, FILE_OPEN, FILE_ALL_ACCESS, FILE_SHARE_READ,
                                        FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT |
                                            FILE_RANDOM_ACCESS | FILE_NON_DIRECTORY_FILE,
                                        &file);
        if (NT_SUCCESS(status)) status = QueryFileSize(file, &fileSize);
        if (!NT_SUCCESS(status)) {
            if (file) ZwClose(file);
            *ImageStatus = IMAGE_STATUS_OPEN_FAILED;
            return status;
        }
    }

    VolumeStore* store = nullptr;
    NTSTATUS status = AllocateStoreRecord(&store);
    if (!NT_SUCCESS(status)) {
        if (file) ZwClose(file);
        return status;
    }
    store->ImageHandle = file;
    if (file) {
        status = ReferenceStoreFile(store);
        if (NT_SUCCESS(status) && raw && (fileSize % 512)) status = STATUS_RAW_IMAGE_LENGTH_INVALID;
        if (NT_SUCCESS(status)) status = DuplicateUnicodeString(&store->ImagePath, ImagePath);
        if (!NT_SUCCESS(status)) {
            *ImageStatus = IMAGE_STATUS_BAD_BLOCK_SIZE;
            DestroyStore(&store, FALSE);
            return status;
        }
    }
    if (raw) SetStoreFlags(store, STORE_FLAG_RAW);
    if (memory) SetStoreFlags(store, STORE_FLAG_MEMORY);

    // The header.
    if (raw && file) {
        status = CreateImageHeader(fileSize, &store->Header);
    } else if (!file) {
        status = CreateImageHeader(Length, &store->Header);
        if (NT_SUCCESS(status)) store->StoreDataOffset = store->Header->DataOffset;
    } else if (memory) {
        status = ReadHeaderCopy(file, &store->Header);
    } else {
        status = fileSize < sizeof(ImageHeader) ? STATUS_INVALID_PARAMETER
                                                : CreateImageSection(file, fileSize, &store->Section);
        if (NT_SUCCESS(status)) status = MapImageSectionView(store->Section, 0, sizeof(ImageHeader));
        if (NT_SUCCESS(status)) store->Header = static_cast<ImageHeader*>(store->Section->ViewAddress);
    }
    if (!NT_SUCCESS(status)) {
        DestroyStore(&store, FALSE);
        return status;
    }

    // The image checks, before any header field is used.
    if (file && !raw) {
        SystemProcessAttach attach;
        AttachSystemProcess(&attach);
        ImageHeader header;
        RtlCopyMemory(&header, store->Header, sizeof(header));
        DetachSystemProcess(&attach);
        status = ValidateImageHeader(&header, fileSize, ImageStatus);
        if (!NT_SUCCESS(status)) {
            DestroyStore(&store, FALSE);
            return status;
        }
        store->StoreDataOffset = header.DataOffset;
        store->StoreLength = header.DataSize;
        *ImageStatus = IMAGE_STATUS_SUCCESS;
    } else if (file) {
        store->StoreDataOffset = IMAGE_DATA_OFFSET;
        store->StoreLength = fileSize;
        *ImageStatus = IMAGE_STATUS_SUCCESS;
    } else {
        store->StoreLength = Length;
    }

    // The RAM before the changed-blocks bitmap: the pages are what a shortage shows in, and the bitmap
    // (one bit a sector) made first would be paid for and zeroed only to be freed again. Made after the
    // load, it starts clear: loading changes nothing.
    if (memory) {
        status = AllocateStoreRam(store, MountFlags, Node);
        if (NT_SUCCESS(status) && file && (MountFlags & MEMV_MOUNT_RELEASE_IMAGE)) CloseStoreFile(store);
    }
    if (NT_SUCCESS(status)) status = CreateDirtyBitmap(store->StoreLength, &store->DirtyBitmap);
    if (!NT_SUCCESS(status)) {
        DestroyStore(&store, FALSE);
        return status;
    }
    *ImageStatus = IMAGE_STATUS_SUCCESS;
    *Store = store;
    return STATUS_SUCCESS;
}

VOID DestroyStore(VolumeStore** Store, BOOLEAN Wipe) {
    if (!Store || !*Store) return;
    VolumeStore* store = *Store;
    if (Wipe && IsRamStore(store) && store->Pages) {
        TransferStoreChunks(store, TRANSFER_NO_PRE_READ, 0, 0, ZeroFillChunkCallback, nullptr);
    }
    SystemProcessAttach attach;
    AttachSystemProcess(&attach);
    FreeHeader(store);
    UnmapImageSection(&store->Section);
    CloseStoreFile(store);
    FreeOwnedString(&store->ImagePath);
    DetachSystemProcess(&attach);
    if (IsRamStore(store)) ReleaseStoreRam(store);
    FreeDirtyBitmap(&store->DirtyBitmap);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Store));
}
