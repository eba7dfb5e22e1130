// The requests that read a volume's information: its device name, its state record and its image path.
#include "RequestHandlers.h"

#include "DosNames.h"
#include "RequestReplies.h"
#include "RequestVolume.h"
#include "VolumeLifecycle.h"
#include "VolumeStore.h"

namespace {

// The VolumeHandle that is the whole input of these requests.
ULONGLONG InputHandle(const ControlRequest* Request) {
    // The first eight bytes of the input are copied out as the handle.
    ULONGLONG handle;
    RtlCopyMemory(&handle, Request->SystemBuffer, sizeof(handle));
    return handle;
}

VOID FillVolumeInfo(VolumeObject* Volume, const VolumeStore* Store, VolumeInfoReply* Reply) {
    // Zeroed first, so fields and padding not set below go back as zeros.
    RtlZeroMemory(Reply, sizeof(*Reply));
    Reply->Flags = static_cast<uint32_t>(ReadVolumeFlags(Volume));
    Reply->Properties = static_cast<uint32_t>(ReadAcquire(&Volume->Properties));
    Reply->VolumeSize = Store->StoreLength;
    Reply->DriveLetter = Volume->DriveLetter;
    Reply->SessionId = Volume->SessionId;
    Reply->LogonId = Volume->LogonId;
    Reply->SessionLocal = Volume->SessionLocal;
    KIRQL irql;
    // PagingFileCount is read under the spin lock, as the unmount path reads it.
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    Reply->PagingFileCount = Volume->PagingFileCount;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    Reply->AdditionalLetterCount = Volume->AdditionalLetterCount;
    RtlCopyMemory(Reply->AdditionalLetters, Volume->AdditionalLetters, sizeof(Reply->AdditionalLetters));
}

NTSTATUS ReplyDeviceName(ControlRequest* Request, VolumeObject* Volume) {
    // Succeeds with no reply bytes for a volume in disk mode.
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE)) return STATUS_SUCCESS; // a bus disk has no volume device
    if (!Volume->DeviceName) return STATUS_INVALID_DEVICE_STATE;
    return ReplyCountedString(Request, &Volume->DeviceName->String);
}

NTSTATUS ReplyImagePath(ControlRequest* Request, VolumeObject* Volume) {
    VolumeStore* store = Volume->Store;
    if (!store) return STATUS_INVALID_PARAMETER;
    OwnedUnicodeString* dosPath = nullptr;
    NTSTATUS status;
    // The open image's file object is preferred to the stored path. Either one is turned into a
    // DOS path, which is freed on success and on failure.
    if (store->ImageFileObject) {
        status = FileObjectToDosPath(store->ImageFileObject, nullptr, nullptr, &dosPath);
    } else if (store->ImagePath) {
        status = PathToDosPath(&store->ImagePath->String, &dosPath);
    } else {
        // A RAM disk without image has no path to tell.
        return VolumeHasFlags(Volume, VOLUME_FLAG_MEMORY) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    }
    if (NT_SUCCESS(status)) status = ReplyCountedString(Request, &dosPath->String);
    FreeOwnedString(&dosPath);
    return status;
}

typedef NTSTATUS (*VOLUME_READER)(ControlRequest* Request, VolumeObject* Volume);

// Runs Reader on a volume that any caller may name, and drops the reference whatever Reader
// returns.
NTSTATUS ReadVolume(ControlRequest* Request, VOLUME_READER Reader) {
    VolumeObject* volume = nullptr;
    NTSTATUS status = ReferenceRequestVolume(Request, InputHandle(Request), ANY_CALLER, &volume);
    if (!NT_SUCCESS(status)) return status;
    status = Reader(Request, volume);
    DereferenceVolume(volume);
    return status;
}

NTSTATUS ReplyVolumeInfo(ControlRequest* Request, VolumeObject* Volume) {
    // The store is read once: a volume taken down after a failed creation loses it.
    const VolumeStore* store = Volume->Store;
    if (!store) return STATUS_INVALID_DEVICE_STATE;
    VolumeInfoReply reply;
    FillVolumeInfo(Volume, store, &reply);
    // The fixed reply goes back through the system buffer, and Information carries its byte count.
    RtlCopyMemory(Request->SystemBuffer, &reply, sizeof(reply));
    Request->Information = sizeof(reply);
    return STATUS_SUCCESS;
}

} // namespace

// Each request differs only in the reader it passes to ReadVolume.
NTSTATUS HandleGetDeviceName(ControlRequest* Request) { return ReadVolume(Request, ReplyDeviceName); }
NTSTATUS HandleQueryVolume(ControlRequest* Request) { return ReadVolume(Request, ReplyVolumeInfo); }
NTSTATUS HandleGetImagePath(ControlRequest* Request) { return ReadVolume(Request, ReplyImagePath); }
