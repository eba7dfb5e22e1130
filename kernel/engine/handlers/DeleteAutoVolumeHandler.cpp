// IOCTL_MEMV_DELETE_AUTO_VOLUME: removes the stored definition of one drive letter.
#include "RequestHandlers.h"

#include "AbsentStatus.h"
#include "EngineState.h"

NTSTATUS HandleDeleteAutoVolume(ControlRequest* Request) {
    USHORT letter;
    RtlCopyMemory(&letter, Request->SystemBuffer, sizeof(letter));
    // The definition is the subkey of Options\Auto named by the letter and a colon.
    WCHAR name[2] = {RtlUpcaseUnicodeChar(letter), u':'};
    UNICODE_STRING keyName{sizeof(name), sizeof(name), name};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, AutoKey, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, DELETE, &attributes);
    if (NT_SUCCESS(status)) {
        status = ZwDeleteKey(key);
        ZwClose(key);
    }
    // A letter without definition has nothing to delete.
    return IsAbsentStatus(status) ? STATUS_SUCCESS : status;
}
