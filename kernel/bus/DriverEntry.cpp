// The memdbus driver's entry point.
#include "BusStart.h"

// Exported with C linkage so DriverEntry is found by name; all start-up happens in StartBusDriver.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT Driver,
                                                                       PUNICODE_STRING RegistryPath) {
    return StartBusDriver(Driver, RegistryPath);
}
