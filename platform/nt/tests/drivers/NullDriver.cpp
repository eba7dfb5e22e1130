// A driver that starts and does nothing else: loaded under several service names by the boot tests.
#include <wdm.h>

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}
