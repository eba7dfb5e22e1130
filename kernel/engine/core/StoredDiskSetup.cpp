// The setup steps of a stored disk's volume at boot.
#include "StoredDiskSetup.h"

#include "FormatStore.h"
#include "VolumeObject.h"

NTSTATUS FormatStoredDisk(VolumeObject* Volume, ULONG FileSystem, BOOLEAN, PCSTR Label) {
    PAGED_CODE();
    if (!Volume || !Volume->Store) return STATUS_INVALID_PARAMETER;
    return FormatStore(Volume->Store, 0, FileSystem, Label, 0, 0);
}

NTSTATUS GiveStoredDiskLetter(VolumeObject*, USHORT) { return STATUS_SUCCESS; }

VOID CompressStoredDiskRoot(VolumeObject*) {}

VOID CreateStoredDiskFolder(VolumeObject*, PCUNICODE_STRING) {}

VOID SetStoredDiskAutosave(VolumeObject* Volume, BOOLEAN Arm, ULONG Period, ULONG Flags) {
    PAGED_CODE();
    KeWaitForSingleObject(&Volume->AutoflushMutex, Executive, KernelMode, FALSE, nullptr);
    Volume->AutoflushFlags = Flags;
    if (Arm) {
        Volume->AutoflushPeriod = Period;
        // The timer takes a relative due time of at most 0x7FFFFFFF milliseconds.
        if (static_cast<ULONGLONG>(Period) * 1000 <= 0x7FFFFFFFull) {
            LARGE_INTEGER due;
            due.QuadPart = -10000000LL * Period;
            KeSetTimer(&Volume->AutoflushTimer, due, nullptr);
        }
    } else {
        KeCancelTimer(&Volume->AutoflushTimer);
        Volume->AutoflushPeriod = 0;
    }
    KeReleaseMutex(&Volume->AutoflushMutex, FALSE);
}
