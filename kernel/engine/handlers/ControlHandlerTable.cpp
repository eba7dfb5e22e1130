// Control code -> handler. Requests whose handlers are not written yet answer STATUS_NOT_IMPLEMENTED.
#include "ClientEvents.h"
#include "ControlHandlers.h"
#include "RequestHandlers.h"

// Ignores the request and completes it with STATUS_NOT_IMPLEMENTED.
NTSTATUS HandleNotImplemented(ControlRequest*) { return STATUS_NOT_IMPLEMENTED; }

// Each entry's position must match MEMV_CONTROL_CODE_INDEX of its code, so moving or dropping an
// entry sends requests to the wrong handler.
const CONTROL_HANDLER ControlHandlerTable[MEMV_CONTROL_CODE_COUNT] = {
    HandleCreateImage,          // IOCTL_MEMV_CREATE_IMAGE
    HandleMountImage,           // IOCTL_MEMV_MOUNT_IMAGE
    HandleCreateMemoryVolume,   // IOCTL_MEMV_CREATE_MEMORY_VOLUME
    HandleUnmount,              // IOCTL_MEMV_UNMOUNT
    HandleSaveImage,            // IOCTL_MEMV_SAVE_IMAGE
    HandleGetDeviceName,        // IOCTL_MEMV_GET_DEVICE_NAME
    HandleRegisterNotify,       // IOCTL_MEMV_REGISTER_NOTIFY
    HandleQueryVolume,          // IOCTL_MEMV_QUERY_VOLUME
    HandleGetVolumes,           // IOCTL_MEMV_GET_VOLUMES
    HandleManageLetters,        // IOCTL_MEMV_MANAGE_LETTERS
    HandleGetImagePath,         // IOCTL_MEMV_GET_IMAGE_PATH
    HandleSetProperties,        // IOCTL_MEMV_SET_PROPERTIES
    HandleAddAutoVolume,        // IOCTL_MEMV_ADD_AUTO_VOLUME
    HandleGetAutoVolumes,       // IOCTL_MEMV_GET_AUTO_VOLUMES
    HandleDeleteAutoVolume,     // IOCTL_MEMV_DELETE_AUTO_VOLUME
    HandleDeleteAllAutoVolumes, // IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES
    HandleFormatVolume,         // IOCTL_MEMV_FORMAT_VOLUME
    HandleSetFlushState,        // IOCTL_MEMV_SET_FLUSH_STATE
};

NTSTATUS ApplySizeProbe(ControlRequest* Request, ULONG Needed, BOOLEAN* WriteReply) {
    *WriteReply = FALSE;
    // A probe succeeds even without a system buffer, because this test comes before the buffer
    // test; with Needed 40 and OutputLength 0, Information becomes 40.
    if (Request->OutputLength == 0) {
        Request->Information = Needed;
        return STATUS_SUCCESS;
    }
    // With Needed 40, an OutputLength of 16 fails here, while 64 passes on to the buffer check.
    if (Request->OutputLength < Needed) return STATUS_BUFFER_TOO_SMALL;
    if (!Request->SystemBuffer) return STATUS_INVALID_USER_BUFFER;
    *WriteReply = TRUE;
    // Information is Needed rather than OutputLength, so a 64-byte buffer for a 40-byte reply
    // reports 40.
    Request->Information = Needed;
    return STATUS_SUCCESS;
}
