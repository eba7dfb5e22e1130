// The dispatcher's parts shared by its files: the current thread's control block, dispatcher headers,
// waking waiters, parking threads of a machine that is off, queueing DPCs and the services' threads.
#pragma once

#include "Kernel.h"

namespace ntos {

inline PKTHREAD Me() { return &CurrentThread()->Tcb; }

void InitHeader(PDISPATCHER_HEADER h, UCHAR type, LONG state);
// Counts a signalled object; wakes sleeping waits only when one of them waits for it. Dispatcher lock held.
void ObjectSignalled(Dispatcher& d, const void* object);
// Parks the thread for good (the machine is off); called with the dispatcher lock of k held.
[[noreturn]] void ParkLocked(Kernel& k, std::unique_lock<std::mutex>& lock, PETHREAD t);
// Queues the DPC unless it is queued already; dispatcher lock held.
bool QueueDpcLocked(Dispatcher& d, PRKDPC Dpc, PVOID a1, PVOID a2);
// The machine's timer thread: fires due timers until the services stop.
void TimerService(Kernel* k);
// Whether no DPC is queued or running and no timer is due.
bool DispatcherIdle(Kernel& k);

} // namespace ntos
