// The bus double's answers to the disks the engine asks for, set from the test's kernel thread.
#pragma once

#include "FakeBusControl.h"

#include <wdm.h>

// The bus double's answer to the disks asked for from now on: refused with the status, or made (0).
inline NTSTATUS RefuseBusDisks(NTSTATUS status) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\QuillbarrowDisk");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS result = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
    if (!NT_SUCCESS(result)) return result;
    FakeBusDiskOptions options{};
    options.CreateStatus = status;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_FAKEBUS_SET_DISK_OPTIONS, device, &options, sizeof(options), nullptr,
                                             0, FALSE, &done, &iosb);
    result = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
        result = IoCallDriver(device, irp);
        if (result == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        result = iosb.Status;
    }
    ObDereferenceObject(file);
    return result;
}
