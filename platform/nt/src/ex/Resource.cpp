// Executive resources: reader/writer locks for kernel code.
#include "Kernel.h"

#include <sim/Verifier.h>

#include <shared_mutex>

namespace {
// Stops the simulated machine through sim::Stop when the resource pointer is null or its Lock is
// null, which covers a resource never initialised and one already deleted; otherwise returns the
// mutex behind it.
std::shared_mutex* LockOf(PERESOURCE resource) {
    if (!resource || !resource->Lock)
        sim::Stop(0x1C /* RESOURCE_NOT_OWNED */, (ULONG_PTR)resource, "resource used before ExInitializeResourceLite");
    return static_cast<std::shared_mutex*>(resource->Lock);
}
// Whether the calling thread holds the resource exclusively (one owner per resource at a time).
thread_local PERESOURCE t_Exclusive[8];
} // namespace

extern "C" {
// Zero-initialised, so its Lock stays null until ExInitializeResourceLite runs on it, and any
// earlier acquire stops in LockOf.
ERESOURCE PsLoadedModuleResource{};
}

extern "C" NTSTATUS ExInitializeResourceLite(PERESOURCE Resource) {
    *Resource = ERESOURCE{};
    // The mutex lives on the heap and is freed only by ExDeleteResourceLite.
    Resource->Lock = new std::shared_mutex;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ExDeleteResourceLite(PERESOURCE Resource) {
    delete LockOf(Resource);
    // Clearing Lock makes any later use of the deleted resource stop in LockOf.
    Resource->Lock = nullptr;
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait) {
    if (KeGetCurrentIrql() > APC_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "resource acquired above APC_LEVEL");
    std::shared_mutex* lock = LockOf(Resource);
    // With Wait FALSE the call returns FALSE at once while a writer holds the lock.
    if (!Wait) return lock->try_lock_shared() ? TRUE : FALSE;
    lock->lock_shared();
    return TRUE;
}

extern "C" BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait) {
    if (KeGetCurrentIrql() > APC_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "resource acquired above APC_LEVEL");
    std::shared_mutex* lock = LockOf(Resource);
    if (Wait) {
        lock->lock();
    } else if (!lock->try_lock()) {
        return FALSE;
    }
    // Records the exclusive hold in the calling thread's table, which is how ExReleaseResourceLite
    // picks unlock over unlock_shared.
    for (auto& slot : t_Exclusive) {
        if (!slot) {
            slot = Resource;
            break;
        }
    }
    return TRUE;
}

extern "C" VOID ExReleaseResourceLite(PERESOURCE Resource) {
    std::shared_mutex* lock = LockOf(Resource);
    // A resource found among this thread's slots is released as exclusive; any other release is
    // taken as shared.
    for (auto& slot : t_Exclusive) {
        if (slot == Resource) {
            slot = nullptr;
            lock->unlock();
            return;
        }
    }
    lock->unlock_shared();
}
