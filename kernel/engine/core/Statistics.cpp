// The statistics key and its thread.
#include "Statistics.h"

#include "EngineKeys.h"
#include "EngineState.h"
#include "EngineThread.h"
#include "VolumeStore.h"

namespace {

// One second, as a relative interval of 100 ns units.
constexpr LONGLONG kStatisticsInterval = -10000000;

struct StatisticsValue {
    UNICODE_STRING Name;
    SplitCounter* Counter;
};

// Each entry pairs a registry value name with its counter; WriteStatisticsValues writes them in
// this order.
StatisticsValue g_Values[] = {
    {RTL_CONSTANT_STRING(u"DiskRead"), &DiskRead},
    {RTL_CONSTANT_STRING(u"DiskWrite"), &DiskWrite},
    {RTL_CONSTANT_STRING(u"MemoryRead"), &MemoryRead},
    {RTL_CONSTANT_STRING(u"MemoryWrite"), &MemoryWrite},
};

NTSTATUS CreateStatisticsKey() {
    UNICODE_STRING subkey = RTL_CONSTANT_STRING(u"Statistics");
    // Volatile: the key and its values are not kept across a reboot, so the counts never outlive
    // the run.
    return OpenServiceSubkey(&subkey, REG_OPTION_VOLATILE, &StatisticsKey);
}

} // namespace

NTSTATUS WriteStatisticsValues() {
    PAGED_CODE();
    HANDLE key = StatisticsKey;
    if (!key) return STATUS_INVALID_HANDLE;
    for (StatisticsValue& value : g_Values) {
        // Each counter is read once into a 64-bit value and stored as an 8-byte REG_QWORD.
        ULONGLONG count = ReadSplitCounter(value.Counter);
        NTSTATUS status = ZwSetValueKey(key, &value.Name, 0, REG_QWORD, &count, sizeof(count));
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

VOID StatisticsThread(PVOID) {
    PAGED_CODE();
    for (;;) {
        LARGE_INTEGER interval;
        interval.QuadPart = kStatisticsInterval;
        // KeDelayExecutionThread needs an IRQL below DISPATCH_LEVEL, hence the check before the
        // one-second delay.
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) KeDelayExecutionThread(KernelMode, FALSE, &interval);
        // The status is ignored, so a failed write is simply tried again a second later.
        WriteStatisticsValues();
    }
}

NTSTATUS StartStatistics() {
    PAGED_CODE();
    NTSTATUS status = CreateStatisticsKey();
    if (!NT_SUCCESS(status)) return status;
    // A null Thread means no reference to the statistics thread is kept.
    return StartEngineThread(StatisticsThread, nullptr, nullptr);
}
