// A driver that does nothing: loaded as the engine's service so that the tests, which run the engine's
// start themselves, have a real driver object with the engine's service key.
#include <wdm.h>

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}
