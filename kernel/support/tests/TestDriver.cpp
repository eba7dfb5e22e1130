// A driver that does nothing: the machine loads it so that the tests have a real driver object with a
// service key name, a loader entry and the I/O manager's default dispatch routines.
#include <wdm.h>

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}
