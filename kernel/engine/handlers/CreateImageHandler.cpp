// IOCTL_MEMV_CREATE_IMAGE: a new native image file with a file system in its data area.
#include "RequestHandlers.h"

#include "FormatStore.h"
#include "FormatDispatch.h"
#include "ImageFile.h"
#include "MasterBootRecord.h"
#include "RequestLabel.h"
#include "StoreOpen.h"

namespace {

// The data area of a new image: a disk image gets its master boot record and one partition from the
// second sector on, a volume image is formatted whole.
NTSTATUS WriteImageFileSystem(VolumeStore* Store, UCHAR ImageKind, ULONG FileSystem, PCSTR Label) {
    ULONGLONG start = 0;
    if (ImageKind == IMAGE_KIND_DISK) {
        NTSTATUS status = WriteMasterBootRecord(Store);
        if (!NT_SUCCESS(status)) return status;
        start = Store->StoreSectorSize;
    }
    return FormatStore(Store, 0, FileSystem, Label, start, 0);
}

// What WriteImageFileSystem would refuse in the data area CreateImageFile makes, found before the file is
// touched: a refused request leaves a file it was to replace as it was.
NTSTATUS CheckImageFileSystem(UCHAR ImageKind, ULONGLONG ImageSize, ULONG FileSystem, PCSTR Label) {
    if (ImageKind != IMAGE_KIND_VOLUME && ImageKind != IMAGE_KIND_DISK) return STATUS_INVALID_PARAMETER;
    ULONGLONG length = 0;
    NTSTATUS status = ImageDataLength(ImageSize, &length);
    if (!NT_SUCCESS(status)) return status;
    ULONGLONG start = 0;
    if (ImageKind == IMAGE_KIND_DISK) {
        status = CheckMasterBootRecord(length, STORE_SECTOR_SIZE);
        if (!NT_SUCCESS(status)) return status;
        start = STORE_SECTOR_SIZE;
    }
    return CheckStoreRangeFormat(STORE_SECTOR_SIZE, FileSystem, length - start, Label);
}

// Marks the store's file for deletion through the store's own handle, so that the file removed is the one
// created, whatever the path names by now; it goes when the store closes the handle.
VOID DeleteStoreFile(VolumeStore* Store) {
    if (!Store->ImageHandle) return;
    IO_STATUS_BLOCK iosb;
    FILE_DISPOSITION_INFORMATION disposition = {TRUE};
    ZwSetInformationFile(Store->ImageHandle, &iosb, &disposition, sizeof(disposition), FileDispositionInformation);
}

} // namespace

NTSTATUS HandleCreateImage(ControlRequest* Request) {
    CreateImageRequest in;
    RtlCopyMemory(&in, Request->SystemBuffer, sizeof(in));
    const auto* variable = static_cast<const UCHAR*>(Request->SystemBuffer) + sizeof(in);
    UNICODE_STRING path{in.PathLength, in.PathLength, reinterpret_cast<PWCHAR>(const_cast<UCHAR*>(variable))};

    PCHAR label = nullptr;
    NTSTATUS status = CopyRequestLabel(variable + in.PathLength, in.LabelLength, &label);
    if (NT_SUCCESS(status)) status = CheckImageFileSystem(in.ImageKind, in.ImageSize, in.FileSystem, label);
    // An existing file is replaced only when the caller asked for it; the refusal is an error
    // (STATUS_OBJECT_NAME_COLLISION), so that no caller takes it for a created image.
    VolumeStore* store = nullptr;
    if (NT_SUCCESS(status)) status = CreateImageFile(&path, in.ImageKind, in.ImageSize, in.Overwrite != 0, &store);
    if (!NT_SUCCESS(status)) {
        FreeRequestLabel(&label);
        return status;
    }
    status = WriteImageFileSystem(store, in.ImageKind, in.FileSystem, label);
    FreeRequestLabel(&label);
    // From its creation on the file is the request's own: a failure removes it, even when it replaced one.
    if (!NT_SUCCESS(status)) DeleteStoreFile(store);
    DestroyStore(&store, FALSE);
    return status;
}
