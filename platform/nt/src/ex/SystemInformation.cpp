// NtQuerySystemInformation: the classes this machine answers, each handed to its component's query.
#include "SystemInformation.h"

#include "Kernel.h"

namespace {

// Pairs one information class with the function that fills the caller's buffer for it.
struct SystemInformationQuery {
    SYSTEM_INFORMATION_CLASS Class;
    NTSTATUS (*Query)(PVOID SystemInformation, ULONG SystemInformationLength, PULONG ReturnLength);
};

// Searched linearly, so a class listed twice reaches only its first row; a new class needs a row
// here and a declaration in SystemInformation.h.
constexpr SystemInformationQuery kQueries[] = {
    {SystemPerformanceInformation, ntos::QueryPerformanceInformation},
    {SystemModuleInformation, ntos::QueryModuleInformation},
    {SystemNumaProcessorMap, ntos::QueryNumaProcessorMap},
};

} // namespace

extern "C" NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                             ULONG SystemInformationLength, PULONG ReturnLength) {
    for (const SystemInformationQuery& query : kQueries) {
        if (query.Class == SystemInformationClass) {
            // The status and ReturnLength come entirely from the component's query; nothing is
            // checked here.
            return query.Query(SystemInformation, SystemInformationLength, ReturnLength);
        }
    }
    // An unlisted class fails without touching the buffer or ReturnLength.
    return STATUS_INVALID_INFO_CLASS;
}

extern "C" NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                             ULONG SystemInformationLength, PULONG ReturnLength) {
    // The Zw form forwards to the Nt form unchanged.
    return NtQuerySystemInformation(SystemInformationClass, SystemInformation, SystemInformationLength, ReturnLength);
}
