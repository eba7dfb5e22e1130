// The system calls of a program's own threads: a thread the program starts runs here, in the program, on
// a host thread of its own with a connection of its own; the machine holds its thread object, to which
// the program's handle, its waits and its user APCs go.
#include "SyscallRequest.h"
#include "ThreadConnection.h"

#include <nt/psinfo.h>
#include <nt/syscall.h>

#include <pthread.h>
#include <unistd.h>

using hostclient::SyscallRequest;
using hostwire::Syscall;

namespace {

struct ThreadStart {
    int Connection;
    PUSER_THREAD_START_ROUTINE Routine;
    PVOID Argument;
};

void* ThreadMain(void* arg) {
    auto* start = static_cast<ThreadStart*>(arg);
    ThreadStart copy = *start;
    delete start;
    hostclient::AdoptThreadConnection(copy.Connection);
    copy.Routine(copy.Argument);
    return nullptr; // the thread's connection closes as the thread ends, and the machine ends its thread
}

} // namespace

extern "C" NTSTATUS NtCreateThreadEx(PHANDLE ThreadHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                     PUSER_THREAD_START_ROUTINE StartRoutine, PVOID Argument, ULONG CreateFlags,
                                     SIZE_T ZeroBits, SIZE_T StackSize, SIZE_T MaximumStackSize, PVOID AttributeList) {
    // The same refusals as the machine's own threads: no suspended starts, stacks or attributes, no names.
    if (!ThreadHandle) return STATUS_ACCESS_VIOLATION;
    if (!StartRoutine) return STATUS_INVALID_PARAMETER;
    if (CreateFlags || ZeroBits || StackSize || MaximumStackSize || AttributeList) return STATUS_INVALID_PARAMETER;
    if (ObjectAttributes && (ObjectAttributes->ObjectName || ObjectAttributes->RootDirectory))
        return STATUS_INVALID_PARAMETER;
    int connection = -1;
    HANDLE handle = nullptr;
    NTSTATUS status = hostclient::CreateThreadConnection(
        ProcessHandle, DesiredAccess, ObjectAttributes ? ObjectAttributes->Attributes : 0, &connection, &handle);
    if (!NT_SUCCESS(status)) return status;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{connection, StartRoutine, Argument};
    pthread_t native;
    int rc = pthread_create(&native, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        close(connection); // the machine ends the thread it made
        NtClose(handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NtQueueApcThread(HANDLE ThreadHandle, PPS_APC_ROUTINE ApcRoutine, PVOID ApcArgument1,
                                     PVOID ApcArgument2, PVOID ApcArgument3) {
    return SyscallRequest(Syscall::QueueApcThread)
        .Handle(ThreadHandle)
        .Address(reinterpret_cast<const void*>(ApcRoutine))
        .Address(ApcArgument1)
        .Address(ApcArgument2)
        .Address(ApcArgument3)
        .Send();
}

extern "C" NTSTATUS NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                              PVOID ProcessInformation, ULONG ProcessInformationLength,
                                              PULONG ReturnLength) {
    return SyscallRequest(Syscall::QueryInformationProcess)
        .Handle(ProcessHandle)
        .Ulong(ProcessInformationClass)
        .Out(ProcessInformation, ProcessInformationLength)
        .OutUlong(ReturnLength)
        .Send();
}
