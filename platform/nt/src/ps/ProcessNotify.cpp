// Process-creation notifications: routines called on the creating thread for every new process.
#include "Kernel.h"

#include <sim/Verifier.h>

#include <algorithm>
#include <condition_variable>

namespace ntos {
namespace {

constexpr size_t kMaximumRoutines = 64;

} // namespace

// One registered routine (in the machine's table, whose type the kernel names).
struct NotifySlot {
    PVOID Routine;
    bool Extended;
    int Running = 0;       // calls in progress
    bool Removing = false; // no new calls start
};

// The machine's registrations (Kernel::ProcessNotify).
struct NotifyTable {
    std::mutex Lock;
    std::condition_variable Idle;
    std::vector<NotifySlot*> Slots;
};

void InitProcessNotify(Kernel& k) { k.ProcessNotify = new NotifyTable; }

namespace {

NotifyTable& Table() { return *K().ProcessNotify; }

NTSTATUS SetRoutine(PVOID routine, bool extended, BOOLEAN remove) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "PsSetCreateProcessNotifyRoutine above PASSIVE_LEVEL");
    if (!routine) return STATUS_INVALID_PARAMETER;
    NotifyTable& t = Table();
    std::unique_lock<std::mutex> lock(t.Lock);
    if (!remove) {
        for (NotifySlot* slot : t.Slots) {
            if (slot->Routine == routine && !slot->Removing) return STATUS_INVALID_PARAMETER; // already registered
        }
        if (t.Slots.size() >= kMaximumRoutines) return STATUS_INVALID_PARAMETER;
        t.Slots.push_back(new NotifySlot{routine, extended});
        return STATUS_SUCCESS;
    }
    for (auto it = t.Slots.begin(); it != t.Slots.end(); ++it) {
        NotifySlot* slot = *it;
        if (slot->Routine != routine || slot->Extended != extended || slot->Removing) continue;
        slot->Removing = true;
        // Removal returns only when no call of the routine is running any more.
        t.Idle.wait(lock, [slot] { return slot->Running == 0; });
        t.Slots.erase(std::find(t.Slots.begin(), t.Slots.end(), slot));
        delete slot;
        return STATUS_SUCCESS;
    }
    return STATUS_PROCEDURE_NOT_FOUND;
}

} // namespace

// Calls every registered routine for a created (or ending) process on the calling thread, in registration
// order, outside any kernel lock: a routine may block.
void NotifyProcessCreation(PEPROCESS process, bool create) {
    NotifyTable& t = Table();
    std::vector<NotifySlot*> calls;
    {
        std::lock_guard<std::mutex> guard(t.Lock);
        for (NotifySlot* slot : t.Slots) {
            if (slot->Removing) continue;
            slot->Running++;
            calls.push_back(slot);
        }
    }
    PETHREAD creator = CurrentThread();
    for (NotifySlot* slot : calls) {
        if (slot->Extended) {
            PS_CREATE_NOTIFY_INFO info{};
            info.Size = sizeof(info);
            info.ParentProcessId = process->InheritedFromUniqueProcessId;
            info.CreatingThreadId.UniqueProcess = creator->Process->UniqueProcessId;
            info.CreatingThreadId.UniqueThread = creator->UniqueThread;
            info.CreationStatus = STATUS_SUCCESS;
            reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE_EX>(slot->Routine)(process, process->UniqueProcessId,
                                                                               create ? &info : nullptr);
        } else {
            reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE>(slot->Routine)(process->InheritedFromUniqueProcessId,
                                                                            process->UniqueProcessId, create);
        }
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(),
                      "process notify routine returned above PASSIVE_LEVEL");
        std::lock_guard<std::mutex> guard(t.Lock);
        slot->Running--;
        if (slot->Running == 0) t.Idle.notify_all();
    }
}

} // namespace ntos

using namespace ntos;

extern "C" NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove) {
    return SetRoutine(reinterpret_cast<PVOID>(NotifyRoutine), false, Remove);
}

extern "C" NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine, BOOLEAN Remove) {
    return SetRoutine(reinterpret_cast<PVOID>(NotifyRoutine), true, Remove);
}

extern "C" ULONG PsGetCurrentProcessSessionId() { return PsGetCurrentProcess()->SessionId; }
