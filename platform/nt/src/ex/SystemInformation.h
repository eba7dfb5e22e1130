// The queries behind NtQuerySystemInformation, one per class, each in the component that keeps its data.
#pragma once

#include <wdm.h>

namespace ntos {

NTSTATUS QueryModuleInformation(PVOID SystemInformation, ULONG SystemInformationLength, PULONG ReturnLength);
NTSTATUS QueryPerformanceInformation(PVOID SystemInformation, ULONG SystemInformationLength, PULONG ReturnLength);
NTSTATUS QueryNumaProcessorMap(PVOID SystemInformation, ULONG SystemInformationLength, PULONG ReturnLength);

} // namespace ntos
