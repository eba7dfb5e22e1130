// Process information queries: the basic information and the program's file name, for kernel and
// user-mode callers.
#include "Kernel.h"

#include <ntddk.h>

#include <string>

namespace {

// A Zw call comes from kernel mode: no access check against the handle's granted access; an Nt call from
// user mode needs PROCESS_QUERY_INFORMATION on it.
// The program's path behind its counted string; a buffer too small gets nothing but the length it needs.
NTSTATUS QueryImageFileName(KPROCESSOR_MODE mode, HANDLE ProcessHandle, PVOID ProcessInformation,
                            ULONG ProcessInformationLength, PULONG ReturnLength) {
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(ProcessHandle, PROCESS_QUERY_LIMITED_INFORMATION, *PsProcessType, mode,
                                                &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    std::u16string path = static_cast<PEPROCESS>(object)->ImagePath;
    ObfDereferenceObject(object);
    if (path.size() > (UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) / sizeof(WCHAR)) path.clear();
    const ULONG needed = (ULONG)(sizeof(UNICODE_STRING) + (path.size() + 1) * sizeof(WCHAR));
    if (ReturnLength) *ReturnLength = needed;
    if (ProcessInformationLength < needed) return STATUS_INFO_LENGTH_MISMATCH;
    if (!ProcessInformation) return STATUS_ACCESS_VIOLATION;
    auto* name = static_cast<PUNICODE_STRING>(ProcessInformation);
    auto* characters = reinterpret_cast<PWCHAR>(name + 1);
    RtlCopyMemory(characters, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    name->Length = (USHORT)(path.size() * sizeof(WCHAR));
    name->MaximumLength = (USHORT)(name->Length + sizeof(WCHAR));
    name->Buffer = characters;
    return STATUS_SUCCESS;
}

NTSTATUS QueryInformationProcess(KPROCESSOR_MODE mode, HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                 PVOID ProcessInformation, ULONG ProcessInformationLength, PULONG ReturnLength) {
    if (ProcessInformationClass == ProcessImageFileNameWin32)
        return QueryImageFileName(mode, ProcessHandle, ProcessInformation, ProcessInformationLength, ReturnLength);
    if (ProcessInformationClass != ProcessBasicInformation) return STATUS_INVALID_INFO_CLASS;
    if (ProcessInformationLength != sizeof(PROCESS_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    if (!ProcessInformation) return STATUS_ACCESS_VIOLATION;
    PVOID object = nullptr;
    NTSTATUS status =
        ObReferenceObjectByHandle(ProcessHandle, PROCESS_QUERY_INFORMATION, *PsProcessType, mode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* process = static_cast<PEPROCESS>(object);
    PROCESS_BASIC_INFORMATION info{};
    info.ExitStatus = process->ExitStatus; // STATUS_PENDING (STILL_ACTIVE) while it runs
    info.PebBaseAddress = nullptr;         // no process of the machine has a user-mode environment block
    ULONG processors = KeQueryActiveProcessorCount(nullptr);
    info.AffinityMask = processors >= 64 ? ~(ULONG_PTR)0 : (((ULONG_PTR)1 << processors) - 1);
    info.BasePriority = 8;
    info.UniqueProcessId = (ULONG_PTR)process->UniqueProcessId;
    info.InheritedFromUniqueProcessId = 0; // parents are not recorded
    ObfDereferenceObject(object);
    *static_cast<PPROCESS_BASIC_INFORMATION>(ProcessInformation) = info;
    if (ReturnLength) *ReturnLength = sizeof(info);
    return STATUS_SUCCESS;
}

} // namespace

extern "C" NTSTATUS ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                              PVOID ProcessInformation, ULONG ProcessInformationLength,
                                              PULONG ReturnLength) {
    return QueryInformationProcess(KernelMode, ProcessHandle, ProcessInformationClass, ProcessInformation,
                                   ProcessInformationLength, ReturnLength);
}

extern "C" NTSTATUS NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                              PVOID ProcessInformation, ULONG ProcessInformationLength,
                                              PULONG ReturnLength) {
    return QueryInformationProcess(ExGetPreviousMode(), ProcessHandle, ProcessInformationClass, ProcessInformation,
                                   ProcessInformationLength, ReturnLength);
}
