// Dropping the private letters of an ended logon session.
#include "LogonLetters.h"

#include "EngineState.h"
#include "KeyedTable.h"
#include "LetterState.h"
#include "LetterTags.h"
#include "VolumeLetters.h"
#include "VolumeLifecycle.h"

namespace {

// The live volumes of the table, each referenced; *Count of them in a new block.
VolumeObject** CollectReferencedVolumes(ULONGLONG* Count) {
    *Count = 0;
    VolumeObject** volumes = nullptr;
    AcquireGlobalMutex();
    LONG64 count = VolumeTable ? ReadAcquire64(&VolumeTable->List->Count) : 0;
    if (count > 0) {
        volumes = static_cast<VolumeObject**>(
            PoolAllocateRoutine(static_cast<ULONGLONG>(count) * sizeof(ULONGLONG), TAG_LOGON_VOLUMES, NonPagedPoolNx));
    }
    ULONGLONG collected = 0;
    if (volumes && NT_SUCCESS(TableCollect(VolumeTable, FALSE, reinterpret_cast<ULONGLONG*>(volumes),
                                           static_cast<ULONGLONG>(count), &collected))) {
        ULONGLONG kept = 0;
        for (ULONGLONG i = 0; i < collected; i++) {
            if (ReferenceVolume(volumes[i])) volumes[kept++] = volumes[i];
        }
        *Count = kept;
    }
    ReleaseGlobalMutex();
    if (volumes && *Count == 0) PoolFreeRoutine(reinterpret_cast<PVOID*>(&volumes));
    return volumes;
}

// One volume's step of the walk: its private letter of the ended logon goes; a failure leaves that letter for
// a later removal.
VOID DropLogonLinksCallback(VolumeObject* Volume, ULONGLONG Logon) { ReleaseLogonLetter(Volume, Logon); }

} // namespace

VOID DropLogonLetters(const LUID& Logon) {
    PAGED_CODE();
    ULONGLONG count = 0;
    VolumeObject** volumes = CollectReferencedVolumes(&count);
    ULONGLONG logon = LogonIdValue(Logon);
    for (ULONGLONG i = 0; i < count; i++) {
        DropLogonLinksCallback(volumes[i], logon);
        DereferenceVolume(volumes[i]);
    }
    if (volumes) PoolFreeRoutine(reinterpret_cast<PVOID*>(&volumes));
}
