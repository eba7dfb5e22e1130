// DPCs: queued to the machine's DPC thread, which runs them one at a time at DISPATCH_LEVEL; the start and
// stop of the dispatcher's service threads (the DPC thread and the timer thread).
#include "Dispatcher.h"

#include <sim/Verifier.h>

#include <thread>

using namespace ntos;

// DPCs run one at a time on the machine's DPC thread at DISPATCH_LEVEL.
extern "C" VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = 0x13;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->DpcData = nullptr;
}

namespace ntos {
bool QueueDpcLocked(Dispatcher& d, PRKDPC Dpc, PVOID a1, PVOID a2) {
    if (Dpc->DpcData) return false;
    Dpc->SystemArgument1 = a1;
    Dpc->SystemArgument2 = a2;
    Dpc->DpcData = &d;
    d.Dpcs.push_back(Dpc);
    SignalChanged(d);
    return true;
}
} // namespace ntos

extern "C" BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    return QueueDpcLocked(d, Dpc, SystemArgument1, SystemArgument2);
}

extern "C" BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    if (!Dpc->DpcData) return FALSE;
    for (auto it = d.Dpcs.begin(); it != d.Dpcs.end(); ++it) {
        if (*it == Dpc) {
            d.Dpcs.erase(it);
            break;
        }
    }
    Dpc->DpcData = nullptr;
    return TRUE;
}

extern "C" VOID KeFlushQueuedDpcs() {
    Kernel& k = K();
    std::unique_lock<std::mutex> lock(k.Disp.Lock);
    while (!k.Disp.Dpcs.empty() || k.Disp.DpcRunning.load()) k.Disp.Wake.wait(lock);
}

namespace ntos {

void DpcService(Kernel* k) {
    PETHREAD self = CurrentThread();
    k->DpcThreadReady = true; // adopted: its reference on the System process is taken
    std::unique_lock<std::mutex> lock(k->Disp.Lock);
    while (!k->ServiceStop) {
        if (k->Disp.Dpcs.empty()) {
            k->Disp.Wake.wait(lock);
            continue;
        }
        PKDPC dpc = k->Disp.Dpcs.front();
        k->Disp.Dpcs.pop_front();
        dpc->DpcData = nullptr;
        k->Disp.DpcRunning = true;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        lock.unlock();
        self->Tcb.Irql = DISPATCH_LEVEL;
        routine(dpc, context, a1, a2);
        if (self->Tcb.Irql != DISPATCH_LEVEL || self->Tcb.SpinLocksHeld) {
            sim::Stop(IRQL_NOT_LESS_OR_EQUAL, self->Tcb.Irql,
                      "DPC routine returned at a changed IRQL or holding a lock");
        }
        self->Tcb.Irql = PASSIVE_LEVEL;
        lock.lock();
        k->Disp.DpcRunning = false;
        SignalChanged(k->Disp);
    }
}

void StartDispatcherServices(Kernel& k) {
    k.TimerThread = std::thread(TimerService, &k);
    k.DpcThread = std::thread(DpcService, &k);
    // The machine is up only once its DPC thread holds its thread object, so counts taken after boot hold.
    while (!k.DpcThreadReady.load()) std::this_thread::yield();
}

void StopDispatcherServices(Kernel& k) {
    {
        std::lock_guard<std::mutex> guard(k.Disp.Lock);
        k.ServiceStop = true;
        SignalChanged(k.Disp);
    }
    if (k.TimerThread.joinable()) k.TimerThread.join();
    if (k.DpcThread.joinable()) k.DpcThread.join();
}

bool DispatcherIdle(Kernel& k) {
    std::lock_guard<std::mutex> guard(k.Disp.Lock);
    if (!k.Disp.Dpcs.empty() || k.Disp.DpcRunning.load()) return false;
    uint64_t now = InterruptTime();
    for (PKTIMER t : k.Disp.Timers) {
        if (t->DueTime.QuadPart <= now) return false;
    }
    return true;
}

} // namespace ntos
