// Reply records of the control requests.
#include "RequestReplies.h"

#include "VolumeObject.h"

NTSTATUS ReplyMountResult(ControlRequest* Request, NTSTATUS Status, const VolumeObject* Volume, ULONG ImageStatus) {
    MountResult result;
    result.NtStatus = static_cast<uint32_t>(Status);
    // A failed status or a null volume gives handle 0, so a caller never gets a handle together
    // with an error.
    result.VolumeHandle = Status == STATUS_SUCCESS && Volume ? Volume->Handle : 0;
    result.ImageStatus = ImageStatus;
    RtlCopyMemory(Request->SystemBuffer, &result, sizeof(result));
    Request->Information = sizeof(result);
    // The request succeeds even when the mount failed; the outcome is in result.NtStatus.
    return STATUS_SUCCESS;
}

NTSTATUS ReplyCountedString(ControlRequest* Request, PCUNICODE_STRING Text) {
    // The header plus the text bytes, with no terminator: a 10-byte name needs
    // sizeof(CountedString) + 10.
    ULONG needed = sizeof(CountedString) + Text->Length;
    BOOLEAN write = FALSE;
    NTSTATUS status = ApplySizeProbe(Request, needed, &write);
    // Without write nothing is copied, and the probe's status stands.
    if (!NT_SUCCESS(status) || !write) return status;
    auto* reply = static_cast<PUCHAR>(Request->SystemBuffer);
    CountedString header{Text->Length};
    RtlCopyMemory(reply, &header, sizeof(header));
    if (Text->Length) RtlCopyMemory(reply + sizeof(header), Text->Buffer, Text->Length);
    return STATUS_SUCCESS;
}
