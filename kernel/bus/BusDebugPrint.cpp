// The debug line. The prefix and the text are passed as arguments, never as the format itself.
#include "BusDebugPrint.h"

namespace {
constexpr ULONG kIhvDriverComponent = 77;
constexpr ULONG kErrorLevel = 0;
} // namespace

NTSTATUS DiskBusDebugPrint(PCSTR Prefix, PCSTR Text) {
    if (!Text || !*Text) return STATUS_INVALID_PARAMETER;
    if (Prefix && *Prefix)
        DbgPrintEx(kIhvDriverComponent, kErrorLevel, "%s: %s\n", Prefix, Text);
    else
        DbgPrintEx(kIhvDriverComponent, kErrorLevel, "%s\n", Text);
    return STATUS_SUCCESS;
}
