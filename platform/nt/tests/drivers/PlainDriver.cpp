// A driver that only starts: the I/O manager's and the boot's tests load it under several service names, to
// have real driver objects (whose dispatch routines the I/O tests set themselves) and driver files to boot.
#include <wdm.h>

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}
