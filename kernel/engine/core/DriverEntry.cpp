// The memve driver's entry point.
#include "EngineStart.h"

// Hands the system's driver object and service key path to StartEngine; its status is the load's
// result.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT Driver,
                                                                       PUNICODE_STRING RegistryPath) {
    return StartEngine(Driver, RegistryPath);
}
