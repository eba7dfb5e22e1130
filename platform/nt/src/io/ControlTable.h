// Device controls of the system's own control devices, served from a table of their codes.
#pragma once

#include "Io.h"

#include <cstddef>

namespace ntos {

// A buffered device control: the system buffer holds the input, and the reply is written over it.
struct BufferedControl {
    PVOID Buffer;
    ULONG InputLength;
    ULONG OutputLength;
};

// Finds the table's entry (a struct with a ULONG Code) for the request's control code and completes the
// request with what run(entry, control, &information) answers, with no information on an error;
// STATUS_INVALID_DEVICE_REQUEST for a code the table has not.
template <typename Entry, size_t N, typename Run>
NTSTATUS DispatchControlTable(PIRP irp, const Entry (&table)[N], Run run) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    for (const Entry& entry : table) {
        if (entry.Code != code) continue;
        BufferedControl control{irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
                                stack->Parameters.DeviceIoControl.OutputBufferLength};
        ULONG_PTR information = 0;
        NTSTATUS status = run(entry, control, &information);
        return CompleteIrp(irp, status, NT_ERROR(status) ? 0 : information);
    }
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace ntos
