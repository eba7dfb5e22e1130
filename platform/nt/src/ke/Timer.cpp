// Timers: set, cancelled and fired by the machine's timer thread, which queues their DPCs.
#include "Dispatcher.h"

#include <chrono>

using namespace ntos;

// Timers.
extern "C" VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    // The type decides what a satisfied wait does in Apply: a synchronization timer is reset to 0,
    // a notification timer stays signalled. Either kind starts non-signalled.
    InitHeader(&Timer->Header, Type == NotificationTimer ? DISPATCH_TIMER_NOTIFICATION : DISPATCH_TIMER_SYNCHRONIZATION,
               0);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->Inserted = FALSE;
}

extern "C" VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

namespace {
// Returns whether the timer was pending. Removing the first match is enough, because KeSetTimerEx
// removes a timer before pushing it again, so each timer is listed at most once.
bool RemoveTimerLocked(Dispatcher& d, PKTIMER Timer) {
    if (!Timer->Inserted) return false;
    for (auto it = d.Timers.begin(); it != d.Timers.end(); ++it) {
        if (*it == Timer) {
            d.Timers.erase(it);
            break;
        }
    }
    Timer->Inserted = FALSE;
    return true;
}
} // namespace

extern "C" BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    Dispatcher& d = K().Disp;
    uint64_t due = DeadlineFromTimeout(&DueTime);
    std::lock_guard<std::mutex> guard(d.Lock);
    // A timer that fired earlier becomes non-signalled again until it next fires. The result is
    // TRUE only when a pending timer was replaced.
    bool was = RemoveTimerLocked(d, Timer);
    Timer->Header.SignalState = 0;
    Timer->DueTime.QuadPart = due;
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    Timer->Inserted = TRUE;
    d.Timers.push_back(Timer);
    // Wakes the timer thread so it recomputes its sleep, for example when this deadline is earlier
    // than the one it was waiting for.
    SignalChanged(d);
    return was;
}

extern "C" BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

// Neither the signal state nor a DPC that is already queued is touched.
extern "C" BOOLEAN KeCancelTimer(PKTIMER Timer) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    return RemoveTimerLocked(d, Timer);
}

extern "C" BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    return Timer->Header.SignalState > 0;
}

namespace ntos {

// The timer service: fires due timers (signal, re-arm periodic ones, queue their DPCs).
void TimerService(Kernel* k) {
    std::unique_lock<std::mutex> lock(k->Disp.Lock);
    while (!k->ServiceStop) {
        uint64_t now = InterruptTime();
        PKTIMER next = nullptr;
        // Finds the earliest due time by a linear scan; on a tie the timer listed first wins.
        for (PKTIMER t : k->Disp.Timers) {
            if (!next || t->DueTime.QuadPart < next->DueTime.QuadPart) next = t;
        }
        if (next && next->DueTime.QuadPart <= now) {
            RemoveTimerLocked(k->Disp, next);
            next->Header.SignalState = 1;
            if (next->Period > 0) {
                // The period counts milliseconds in 100 ns units: Period 50 adds 500000. It is
                // added to the old due time rather than to now, so a late timer fires again in the
                // next passes until it catches up.
                next->DueTime.QuadPart += (uint64_t)next->Period * 10000;
                next->Inserted = TRUE;
                k->Disp.Timers.push_back(next);
            }
            // The DPC gets the firing time as SystemArgument1. If it is still queued, this call
            // does nothing, so a fast period queues it only once.
            if (next->Dpc) QueueDpcLocked(k->Disp, next->Dpc, (PVOID)(ULONG_PTR)now, nullptr);
            SignalChanged(k->Disp);
            continue;
        }
        if (k->Time.Manual.load() || !next) {
            k->Disp.Wake.wait(lock);
        } else {
            uint64_t delta = next->DueTime.QuadPart - now;
            // The sleep is capped at 10^10 units (1000 s), and the loop rescans after any wake-up.
            // A delta of 15000 sleeps 1.5 ms.
            k->Disp.Wake.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(delta, 10000000000ULL) * 100));
        }
    }
}

} // namespace ntos
