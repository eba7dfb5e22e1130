// Attaching threads to another process's address space, tracked per thread and checked.
#include "Kernel.h"

#include <sim/Verifier.h>

using namespace ntos;

// Saves the address space the thread is using now (its attached process, else its own) so the
// matching detach can return to it. Attaching to the thread's own process leaves AttachedProcess
// null. Example: a thread of P attaches to Q (depth 1, saves P, AttachedProcess Q), then to P
// (depth 2, saves Q, AttachedProcess null).
extern "C" VOID KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState) {
    if (!Process || !ApcState) sim::Stop(0x5, 0, "KeStackAttachProcess: no process or no state record");
    if (KeGetCurrentIrql() > APC_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "KeStackAttachProcess above APC_LEVEL");
    PETHREAD t = CurrentThread();
    auto* target = reinterpret_cast<PEPROCESS>(Process); // Pcb comes first
    PEPROCESS current = t->AttachedProcess ? t->AttachedProcess : t->Process;
    ApcState->Process = &current->Pcb;
    ApcState->AttachedProcess = Process;
    ApcState->Depth = ++t->AttachDepth;
    ApcState->InProgress = TRUE;
    t->AttachedProcess = target == t->Process ? nullptr : target;
}

extern "C" VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
    PETHREAD t = CurrentThread();
    if (!ApcState || !ApcState->InProgress)
        sim::Stop(0x5, 0, "KeUnstackDetachProcess: the state record is not of an attach");
    // Only the innermost attach may be undone: with depth 2 in place, handing in the depth-1
    // record first stops here.
    if (ApcState->Depth != t->AttachDepth)
        sim::Stop(0x5, ApcState->Depth, "KeUnstackDetachProcess: detaches out of order");
    if (KeGetCurrentIrql() > APC_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "KeUnstackDetachProcess above APC_LEVEL");
    auto* previous = reinterpret_cast<PEPROCESS>(ApcState->Process);
    t->AttachDepth--;
    // Restores the saved process, mapping the thread's own process back to null.
    t->AttachedProcess = previous == t->Process ? nullptr : previous;
    ApcState->InProgress = FALSE;
}

namespace sim {
// The attach depth of the calling thread (0: in its own process).
unsigned long AttachDepth() { return CurrentThread()->AttachDepth; }
} // namespace sim
