// One system call marshalled to the machine process: its arguments in the order of the machine's table,
// its results written back to the caller's memory, and the user APCs it delivered run on this thread.
#pragma once

#include "Syscalls.h"
#include "Wire.h"

#include <wdm.h>

#include <vector>

namespace hostclient {

class SyscallRequest {
public:
    explicit SyscallRequest(hostwire::Syscall call);

    SyscallRequest& Ulong(ULONG value);
    SyscallRequest& Boolean(BOOLEAN value);
    SyscallRequest& Handle(HANDLE value);
    SyscallRequest& In(const void* buffer, ULONG length);
    SyscallRequest& Out(void* buffer, ULONG length);
    SyscallRequest& Quad(const LARGE_INTEGER* value);
    SyscallRequest& OutUlong(PULONG value);
    SyscallRequest& OutHandle(PHANDLE value);
    SyscallRequest& Iosb(PIO_STATUS_BLOCK iosb);
    SyscallRequest& Attributes(const OBJECT_ATTRIBUTES* attributes);
    SyscallRequest& String(const UNICODE_STRING* string);
    SyscallRequest& Address(const void* address);
    SyscallRequest& OutString(PUNICODE_STRING string);

    // Sends the call and waits for its answer; STATUS_PORT_DISCONNECTED when the machine cannot be reached.
    NTSTATUS Send();

private:
    struct Result {
        hostwire::Arg Kind;
        void* Target;
        ULONG Length;
    };
    bool ReadResults(hostwire::Reader& reader, NTSTATUS status);

    hostwire::Writer m_Request;
    std::vector<Result> m_Results;
    NTSTATUS m_Refused = STATUS_SUCCESS; // a buffer too large to send
};

} // namespace hostclient
