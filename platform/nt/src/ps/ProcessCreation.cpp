// Process creation in the in-process machine: its user-mode processes are the test's own, started by
// sim::UserProcess, so a program file cannot be run here; the machine process serves the call for its
// programs.
#include <nt/processcreate.h>

extern "C" NTSTATUS NtCreateUserProcess(PHANDLE ProcessHandle, ACCESS_MASK, PUNICODE_STRING, PUNICODE_STRING,
                                        PUNICODE_STRING) {
    if (ProcessHandle) *ProcessHandle = nullptr;
    return STATUS_NOT_SUPPORTED;
}
