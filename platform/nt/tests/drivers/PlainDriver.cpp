// A driver that only starts: the I/O manager's tests load it under several service names, to have real
// driver objects whose dispatch routines they set themselves.
#include <wdm.h>

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}
